// The camera rig manager: knobs, knob changes, and the rig the rest of the
// operator works on.

#include <CameraSolver/CameraRigManager.h>

#include <CameraSolver/CameraRigKnob.h>
#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/ControlPointsKnob.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Quennel {
namespace Research {

namespace {

// Keeps three views of one rig in step: the rig knob, which holds the data, the cameras table, and
// the knobs that show the selected rows. An edit enters through knobChanged, goes into the table
// and from there, if the rows are usable, into the rig knob through commitTableToRig.
// refreshFromRig runs the other way, from rig to table to knobs. Those writes come back as knob
// changes, so writingKnobs_ and applyingKnob_ mark them to be ignored. getCameraRig hands out the
// rig after fitting it to the operator's inputs.
const char* const kLensItems[] = {"Rectilinear", "Fisheye", nullptr};
const char* const kShapeItems[] = {"Rectangular", "Elliptical", "Source", nullptr};
// The position in the list is the number kept in the table and the rig: 0 is All, 1 Left and 2
// Right. setStereoOutputViews and clearOutputViews write these numbers directly, so the order must
// not change.
const char* const kViewItems[] = {"All", "Left", "Right", nullptr};

using Norv::Image::Knob;

// The knobs that show the selected camera of the rig: no animation, not written, no re-render.
constexpr std::uint64_t kCameraKnobFlags =
    Knob::NO_ANIMATION | Knob::DO_NOT_WRITE | Knob::NO_RERENDER | Knob::DO_NOT_SAVE_TO_NODE_PRESET;

// The names that knobChanged treats as edits of the selected cameras. A knob added here also needs
// its set and mark calls in updateCameraKnobsFromSelection and an entry in the mappings of
// applyCameraKnobToSelection.
const char* const kCameraKnobs[] = {"lensType",  "sensorSize",   "focalLength", "position",
                                    "rotation",  "centreShift",  "distortion",  "alphaShape",
                                    "alphaSize", "alphaFeather", "links",       "outputView"};

bool isCameraKnob(const std::string& name)
{
    for (const char* n : kCameraKnobs)
        if (name == n)
            return true;
    return false;
}

// NaN counts as different even from another NaN, so rows that hold one show as mixed.
bool differs(double a, double b) { return a != b || std::isnan(a) || std::isnan(b); }

// Raises a count for as long as it lives, so an early return lowers it too. A count rather than a
// flag lets the uses nest: refreshFromRig raises it to 1, updateCameraKnobsFromSelection to 2, and
// leaving the inner one gives 1, still writing.
struct Counter {
    explicit Counter(int& n) : n_(n) { ++n_; }
    ~Counter() { --n_; }
    int& n_;
};

} // namespace

CameraRigManager::CameraRigManager(CameraSolverPlugin* owner) : owner_(owner) {}

// Null when there is no owner or the owner has no knob of that name; callers test for it.
Norv::Image::Knob* CameraRigManager::knob(const char* name) const { return owner_ ? owner_->knob(name) : nullptr; }

// The cast gives null for a missing knob as well as for one of another type, so a single test in
// the callers covers both.
CameraRigKnob* CameraRigManager::rigKnob() const { return dynamic_cast<CameraRigKnob*>(knob("cameraRig")); }

ControlPointsKnob* CameraRigManager::controlPointsKnob() const
{
    return dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
}

// Flags, ranges and tooltips follow the knob they belong to, so each group has to be moved as a
// whole.
void CameraRigManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    CameraRig_knob(f, "cameraRig");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS | Knob::EARLY_STORE);
    Text_knob(f, "Rig", nullptr);
    Int_knob(f, &numCameras_, "numCameras", "Cameras");
    // Read only because the count is shown, not edited here: refreshFromRig writes it from the
    // rig.
    SetFlags(f, Knob::NO_ANIMATION | Knob::READ_ONLY | Knob::EARLY_STORE);
    Tooltip(f, "The number of cameras in the rig.");
    Text_knob(f, " ", "");
    Float_knob(f, &rigSize_, "rigSize", "Rig Size");
    // Not written to the script, since the rig knob saves the diameter in its own size line and
    // refreshFromRig copies it back here.
    SetFlags(f, Knob::NO_ANIMATION | Knob::DO_NOT_WRITE);
    Tooltip(f, "Set the diameter of the rig. This sets the scale for depth in the scene. Set the diameter in (m) to "
               "set convergence in (m).");
    Text_knob(f, " ", "");
    Text_knob(f, "Camera", nullptr);
    Enumeration_knob(f, &lensType_, kLensItems, "lensType", "Lens Type");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "Select the type of lens for the camera.");
    XY_knob(f, sensorSize_, "sensorSize", "Sensor Size");
    SetFlags(f, kCameraKnobFlags | Knob::NO_PROXYSCALE | Knob::NEVER_DRAW_HANDLES);
    Tooltip(f, "The camera sensor size (mm)");
    Float_knob(f, &focalLength_, "focalLength", "Focal Length");
    SetRange(f, static_cast<double>(0.001f), 24);
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "The lens focal length (mm)");
    XYZ_knob(f, position_, "position", "Position");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "The XYZ camera position in the rig. The position is scaled to match the rig size.");
    XYZ_knob(f, rotation_, "rotation", "Rotation");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "The XYZ camera rotation in the rig (deg) for a ZXY Euler rotation order.");
    XY_knob(f, centreShift_, "centreShift", "Centre Shift");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "The centre-point shift for the lens");
    XYZ_knob(f, distortion_, "distortion", "Distortion");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "The lens distortion parameters.");
    Text_knob(f, "Mask", nullptr);
    Enumeration_knob(f, &alphaShape_, kShapeItems, "alphaShape", "Shape");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "Choose the shape of the mask used to blend the input images. Use 'Source' to retain the input alpha, "
               "all other options overwrite the input.");
    XY_knob(f, alphaSize_, "alphaSize", "Size");
    SetRange(f, 0, 1);
    SetFlags(f, kCameraKnobFlags | Knob::FORCE_RANGE);
    Tooltip(f, "Set the size of the mask relative to the image width and height.");
    Float_knob(f, &alphaFeather_, "alphaFeather", "Feather");
    SetRange(f, 0, 1);
    SetFlags(f, kCameraKnobFlags | Knob::FORCE_RANGE);
    Tooltip(f, "Control feathering of the mask relative to the image size.");
    Text_knob(f, "Links", nullptr);
    // Held as text rather than numbers; applyCameraKnobToSelection parses it and writes it back in
    // one uniform form.
    String_knob(f, &links_, "links", " ");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "The list of cameras that are linked to the selected camera.");
    Text_knob(f, "Output", nullptr);
    Enumeration_knob(f, &outputView_, kViewItems, "outputView", "View");
    SetFlags(f, kCameraKnobFlags);
    Tooltip(f, "Set the output view for the selected camera. Use 'All' for monoscopic stitching or to use the camera "
               "in both left and right views for a stereoscopic stitch. Select 'Left' or 'Right' to specify a specific "
               "view for a camera in a stereo stitch.");
    Text_knob(f, "", nullptr);
    addCamerasTable(f);
    Text_knob(f, " ", "");
    Button(f, "setRigDefault", "Set as Default");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Tooltip(f, "Set the current camera definitions as the default for the rig. Using 'Reset Cameras' will then revert "
               "to this rig definition.");
    Link_knob(f, "doResetCameras", "resetCamerasLink", "Reset Cameras");
    ClearFlags(f, Knob::STARTLINE);
    Tooltip(f, "Reset the calculated cameras to the rig default.");
    Text_knob(f, " ", "");
}

// Returns 1 for a knob handled here, even when the change is only the echo of an own write and is
// ignored, and 0 for a knob that belongs to others.
int CameraRigManager::knobChanged(Norv::Image::Knob* k)
{
    if (k == Knob::showPanel) {
        refreshFromRig();
        return 1;
    }
    if (!k)
        return 0;
    const std::string& name = k->name();
    if (name == "rigSize") {
        // A refresh writes the rig's own diameter here: no new size.
        if (writingKnobs_ == 0)
            setRigSize(k->get_value(0));
        return 1;
    }
    if (isCameraKnob(name)) {
        // The manager's own writes into these knobs come back here: ignored.
        if (!applyingKnob_ && writingKnobs_ == 0) {
            // The flag stops a change that is reported while this one is being applied from
            // starting a second round. The table is written first because commitTableToRig reads
            // the rig from it.
            applyingKnob_ = true;
            applyCameraKnobToSelection(k);
            commitTableToRig();
            applyingKnob_ = false;
        }
        return 1;
    }
    if (name == "cameras") {
        if (Norv::Image::KnobTable* t = camerasTable()) {
            const int kind = t->lastChange().kind;
            if (kind == Norv::Image::KnobTable::CELLS_EDITED) {
                // The order matters: the cells are normalised before the rig takes them, and the
                // knobs are filled last because the commit may have put the table back to the
                // rig's values.
                normaliseEditedCells();
                commitTableToRig();
                updateCameraKnobsFromSelection();
            } else if (kind == Norv::Image::KnobTable::SELECTION_CHANGED) {
                // A new selection changes no camera, so only the knobs follow and nothing is
                // committed.
                updateCameraKnobsFromSelection();
            }
        }
        return 1;
    }
    if (name == "cameraRig") {
        refreshFromRig();
        return 1;
    }
    if (name == "setRigDefault") {
        setRigDefaultFromTable();
        return 1;
    }
    return 0;
}

// A rig without key frames can be edited at any frame. A keyed rig can be edited only on a key,
// because an edit between keys would have no rig to go to: with keys 1 and 10, frame 5 gives
// false.
bool CameraRigManager::camerasEditableAt(int frame) const
{
    CameraRigKnob* rig = rigKnob();
    if (!rig)
        return false;
    if (!rig->isAnimated())
        return true;
    std::vector<int> frames;
    rig->getKeyFrames(frames);
    for (int f : frames)
        if (f == frame)
            return true;
    return false;
}

// Shows the first selected row in the knobs and marks those whose value differs in another
// selected row. Without a selection, or off a key frame, the knobs are disabled and keep their old
// values.
void CameraRigManager::updateCameraKnobsFromSelection()
{
    Norv::Image::KnobTable* table = camerasTable();
    std::vector<Norv::Image::Knob*> knobs;
    // One missing knob ends the update before anything is written, so the code below can use the
    // result of knob() without testing it.
    for (const char* n : kCameraKnobs) {
        Norv::Image::Knob* k = knob(n);
        if (!k)
            return;
        knobs.push_back(k);
    }
    if (!table)
        return;
    const std::vector<int> rows = table->selectedRows();
    const bool enabled = !rows.empty() && camerasEditableAt(static_cast<int>(owner_->uiContext().frame()));
    // Old mixed marks are cleared even when the knobs are being disabled; the ones that still
    // apply are set again below.
    for (Norv::Image::Knob* k : knobs) {
        k->enable(enabled);
        k->clear_flag(Knob::INDETERMINATE);
        k->updateWidgets();
    }
    if (!enabled)
        return;
    CameraTableRow first;
    if (!readTableRow(rows.front(), first))
        return;
    // From here on the writes into the camera knobs come back through knobChanged, and the raised
    // count keeps them from being applied to the selected rows as edits.
    Counter writing(writingKnobs_);
    {
        Norv::Image::KnobChangeGroup group;
        // A single value is written with index -1, several go to their components in turn: a
        // position of 1, 2, 3 becomes component 0, 1 and 2.
        auto set = [&](const char* name, std::initializer_list<double> values) {
            Norv::Image::Knob* k = knob(name);
            if (values.size() == 1) {
                k->set_value(*values.begin(), -1);
                return;
            }
            int c = 0;
            for (double v : values)
                k->set_value(v, c++);
        };
        set("lensType", {double(first.lens)});
        set("focalLength", {first.focal});
        set("sensorSize", {first.sizeX, first.sizeY});
        set("centreShift", {first.shiftX, first.shiftY});
        set("distortion", {first.distort1, first.distort2, first.distort3});
        set("position", {first.x, first.y, first.z});
        set("rotation", {first.rx, first.ry, first.rz});
        set("outputView", {double(first.view)});
        set("alphaShape", {double(first.crop)});
        set("alphaSize", {first.cropX, first.cropY});
        set("alphaFeather", {first.feather});
        knob("links")->from_script(formatLinks(first.links).c_str());

        auto mark = [&](const char* name, bool different) {
            if (different) {
                knob(name)->set_flag(Knob::INDETERMINATE);
                knob(name)->updateWidgets();
            }
        };
        // Compared with the first row only, and a mark once set stays for this pass. Focal lengths
        // 8, 8 and 10 show 8 with the knob marked as mixed by the third row.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            CameraTableRow r;
            if (!readTableRow(rows[i], r))
                break;
            mark("lensType", r.lens != first.lens);
            mark("focalLength", differs(r.focal, first.focal));
            mark("sensorSize", differs(r.sizeX, first.sizeX) || differs(r.sizeY, first.sizeY));
            mark("centreShift", differs(r.shiftX, first.shiftX) || differs(r.shiftY, first.shiftY));
            mark("distortion", differs(r.distort1, first.distort1) || differs(r.distort2, first.distort2) ||
                                   differs(r.distort3, first.distort3));
            mark("position", differs(r.x, first.x) || differs(r.y, first.y) || differs(r.z, first.z));
            mark("rotation", differs(r.rx, first.rx) || differs(r.ry, first.ry) || differs(r.rz, first.rz));
            mark("alphaShape", r.crop != first.crop);
            mark("alphaSize", differs(r.cropX, first.cropX) || differs(r.cropY, first.cropY));
            mark("alphaFeather", differs(r.feather, first.feather));
            mark("links", r.links != first.links);
            mark("outputView", r.view != first.view);
        }
        // Queued changes are sent out while writingKnobs_ is still raised; sent later they would
        // look like edits by the user.
        Norv::Image::KnobChangeGroup::flush();
    }
}

// Writes one camera knob into each selected row. Only the table changes here; the caller commits
// it to the rig.
void CameraRigManager::applyCameraKnobToSelection(Norv::Image::Knob* k)
{
    Norv::Image::KnobTable* table = camerasTable();
    CameraRigKnob* rig = rigKnob();
    if (!table || !rig || !k)
        return;
    const std::vector<int> rows = table->selectedRows();
    if (rows.empty())
        return;
    const bool keyed = rig->isAnimated();
    const std::string& name = k->name();
    // On a keyed rig, values that may vary over time go through setValueNow, the others through
    // setValue. Without key frames setValue is used for both kinds.
    auto write = [&](int column, double value, bool keyable) {
        for (int row : rows) {
            if (keyable && keyed)
                table->setValueNow(row, column, value);
            else
                table->setValue(row, column, static_cast<float>(value));
        }
    };
    if (name == "links") {
        // Parsing and formatting again gives the knob and the cells the same spelling of the list.
        // The write back into the knob is counted, so it is not taken for a new edit.
        const std::string text = formatLinks(parseLinks(k->get_text()));
        {
            Counter writing(writingKnobs_);
            k->from_script(text.c_str());
        }
        for (int row : rows)
            table->setText(row, kLinks, text);
        return;
    }
    struct Mapping {
        const char* knob;
        std::vector<int> columns;
        bool keyable;
        bool integer;
    };
    // Component c of the knob goes to columns[c], so sensorSize fills kSizeX from component 0 and
    // kSizeY from 1. The two flags say whether the value may differ between key frames and whether
    // it is a menu number. Lens, sensor size, mask shape and view are not keyable.
    static const Mapping mappings[] = {
        {"lensType", {kLens}, false, true},
        {"focalLength", {kFocal}, true, false},
        {"sensorSize", {kSizeX, kSizeY}, false, false},
        {"centreShift", {kShiftX, kShiftY}, true, false},
        {"distortion", {kDistort1, kDistort2, kDistort3}, true, false},
        {"position", {kX, kY, kZ}, true, false},
        {"rotation", {kRX, kRY, kRZ}, true, false},
        {"alphaShape", {kCrop}, false, true},
        {"alphaSize", {kCropX, kCropY}, true, false},
        {"alphaFeather", {kFeather}, true, false},
        {"outputView", {kView}, false, true},
    };
    for (const Mapping& m : mappings) {
        if (name != m.knob)
            continue;
        for (std::size_t c = 0; c < m.columns.size(); ++c) {
            double v = k->get_value(static_cast<int>(c));
            if (m.integer)
                v = std::trunc(v);
            write(m.columns[c], v, m.keyable);
        }
    }
}

// Returns false when a row has a value that is not finite, or a focal length or sensor side that
// is not above zero, and the rig's own camera did not already have that trouble. A focal length of
// 0 typed over 8 is refused; one that was 0 in the rig before does not block the commit.
bool CameraRigManager::tableRowsUsable() const
{
    Norv::Image::KnobTable* table = camerasTable();
    if (!table)
        return true;
    CameraRigKnob* rig = rigKnob();
    // The rigs the rows show: the solved rig, or one keyed rig per key frame.
    std::vector<int> keys;
    std::vector<CameraRigDefinition> keyed;
    CameraRigDefinition shown;
    // getKeyedSolvedRigs returns false for a rig without key frames, and only then is the single
    // solved rig fetched. An empty keyed list selects the matching check in the loop below.
    if (rig && !rig->getKeyedSolvedRigs(keys, keyed))
        rig->getSolvedRig(shown);
    auto finite = [](std::initializer_list<double> values) {
        for (double v : values)
            if (!std::isfinite(v))
                return false;
        return true;
    };
    auto usable = [&](const CameraTableRow& r) {
        return finite({r.sizeX, r.sizeY, r.focal, r.x, r.y, r.z, r.rx, r.ry, r.rz, r.shiftX, r.shiftY, r.distort1,
                       r.distort2, r.distort3, r.cropX, r.cropY, r.feather}) &&
               r.focal > 0 && r.sizeX > 0 && r.sizeY > 0;
    };
    // A camera that came in unusable (a template without a field of view)
    // must not lock every other edit: only rows an edit spoilt count.
    auto wasUsable = [&](const CameraRigDefinition& from, int row) {
        // A row beyond the rig's cameras has nothing to compare with and counts as formerly
        // usable, so bad values in it are refused. It also keeps the lookups below in range.
        if (row >= static_cast<int>(from.getNumberCameras()))
            return true;
        const CameraDefinition& c = from.getCamera(static_cast<unsigned long>(row));
        const CropDefinition& crop = from.getCrops()[static_cast<std::size_t>(row)];
        const vnl_double_2 sensor = c.getSensorSize(), shift = c.getCentreShift(), size = crop.getSize();
        const vnl_double_3 p = c.getPosition(), rot = c.getRotation(), k = c.getDistortion();
        return finite({sensor[0], sensor[1], c.getFocalLength(), p[0], p[1], p[2], rot[0], rot[1], rot[2], shift[0],
                       shift[1], k[0], k[1], k[2], size[0], size[1], crop.getFeather()}) &&
               c.getFocalLength() > 0 && sensor[0] > 0 && sensor[1] > 0;
    };
    for (int row = 0; row < table->rowCount(); ++row) {
        CameraTableRow r;
        if (keyed.empty()) {
            if (readTableRow(row, r) && !usable(r) && wasUsable(shown, row))
                return false;
        }
        // Each row is checked at each key frame against the rig of that frame, since a value may
        // be good at one key and bad at another.
        for (std::size_t k = 0; k < keys.size() && k < keyed.size(); ++k)
            if (readTableRowAt(row, keys[k], r) && !usable(r) && wasUsable(keyed[k], row))
                return false;
    }
    return true;
}

// Where the table goes depends on the state: into each keyed rig, into the solved rig alone, or,
// while unsolved, into default and solved together. Edits after a solve thus leave the rig that a
// reset returns to.
void CameraRigManager::commitTableToRig()
{
    CameraRigKnob* rig = rigKnob();
    if (!rig)
        return;
    // A camera without a finite, positive focal length or sensor would
    // reach the solver and the saved script: the table goes back to the rig.
    if (!tableRowsUsable()) {
        refreshFromRig();
        return;
    }
    Norv::Image::Knob* solvedKnob = knob("isSolved");
    const bool solved = solvedKnob && solvedKnob->get_value(0) != 0.0;
    if (rig->isAnimated()) {
        std::vector<int> frames;
        std::vector<CameraRigDefinition> rigs;
        // Starts from the rigs held, so whatever tableToRigAt does not write is carried over.
        rig->getKeyedSolvedRigs(frames, rigs);
        for (std::size_t i = 0; i < frames.size() && i < rigs.size(); ++i)
            tableToRigAt(rigs[i], frames[i]);
        rig->setKeyedSolvedRigs(frames, rigs);
    } else if (solved) {
        CameraRigDefinition r;
        if (rig->getSolvedRig(r)) {
            tableToRig(r);
            rig->setSolvedRig(r);
        }
    } else {
        // Before a solve an edit is part of the set-up, so the default rig is the base and setRig
        // stores the result as both default and solved.
        CameraRigDefinition r = rig->getDefaultRig();
        tableToRig(r);
        rig->setRig(r);
    }
}

// Copies the rig into the table and the knobs. Row count comes before cell values, and the camera
// knobs come last because they are read from the table.
void CameraRigManager::refreshFromRig()
{
    CameraRigKnob* rigK = rigKnob();
    if (!rigK)
        return;
    Counter writing(writingKnobs_);
    {
        Norv::Image::KnobChangeGroup group;
        // With key frames this is the rig of the first frame, used for the camera count and the
        // diameter; the cells are filled from each keyed rig below.
        const CameraRigDefinition rig = rigK->getRig();
        if (Norv::Image::Knob* k = knob("numCameras"))
            k->set_value(static_cast<double>(rig.getNumberCameras()), -1);
        if (Norv::Image::Knob* k = knob("rigSize"))
            k->set_value(rig.getRigDiameter(), -1);
        if (camerasTable())
            setTableRowCount(static_cast<unsigned>(rig.getNumberCameras()));
        if (rigK->isAnimated()) {
            std::vector<int> frames;
            std::vector<CameraRigDefinition> rigs;
            rigK->getKeyedSolvedRigs(frames, rigs);
            for (std::size_t i = 0; i < frames.size() && i < rigs.size(); ++i)
                rigToTableAt(rigs[i], frames[i]);
        } else {
            CameraRigDefinition solved;
            rigK->getSolvedRig(solved);
            rigToTable(solved);
        }
        updateCameraKnobsFromSelection();
        // Reported while the manager's own writes are still ignored.
        Norv::Image::KnobChangeGroup::flush();
    }
}

// Resizes the rig and the control points by one factor, so that depths keep their proportion to
// the camera positions. Going from 0.1 to 0.3 gives 3, and a camera at x 0.05 moves to 0.15. Zero,
// negative, infinite and NaN sizes return false and change nothing, as does a missing rig or
// points knob.
bool CameraRigManager::setRigSize(double size)
{
    CameraRigKnob* rigK = rigKnob();
    ControlPointsKnob* points = controlPointsKnob();
    if (!rigK || !points || !(size > 0) || !std::isfinite(size))
        return false;
    const CameraRigDefinition rig = rigK->getRig();
    const double old = rig.getRigDiameter();
    double sum = 0;
    for (const CameraDefinition& c : rig.getCameras())
        sum += c.getPosition().magnitude();
    // With the cameras at the centre, or an old diameter of 0, there is no ratio to take: the
    // factor stays 1 and only the diameter is stored.
    double scale = 1;
    if (!(sum < std::numeric_limits<float>::min()) && old > 0)
        scale = size / old;
    rigK->setRigDiameter(size, scale);
    points->scalePoints(scale);
    refreshFromRig();
    owner_->asapUpdate();
    return true;
}

// Only the default rig is replaced; the solved rig stays in use until a reset. If the stored
// values give no rig, the default is left as it was.
void CameraRigManager::setRigDefaultFromTable()
{
    CameraRigKnob* rigK = rigKnob();
    if (!rigK)
        return;
    CameraRigDefinition rig;
    if (!rigFromStoredValues(rig))
        return;
    // What a solve left out is no part of the rig as set up.
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setUnsolved(false);
        rig.setCamera(i, c);
    }
    rigK->setDefaultRig(rig);
}

// The stored values come first, and the rig knob is the fallback when they give no rig. The result
// is a copy fitted to the inputs, so changing it does not touch the knobs.
CameraRigDefinition CameraRigManager::getCameraRig(bool validate)
{
    CameraRigDefinition rig;
    if (!rigFromStoredValues(rig)) {
        if (CameraRigKnob* k = rigKnob())
            rig = k->getRig();
    }
    fitToInputs(rig, validate);
    return rig;
}

// Fitted in the same way as getCameraRig, so camera i means input i in both.
CameraRigDefinition CameraRigManager::getDefaultCameraRig(bool validate)
{
    CameraRigDefinition rig;
    if (CameraRigKnob* k = rigKnob())
        rig = k->getDefaultRig();
    fitToInputs(rig, validate);
    return rig;
}

// Gives the rig one camera per input, with the input's format, and drops links that point nowhere.
// It works on the caller's copy, so the knobs and the table keep their values.
void CameraRigManager::fitToInputs(CameraRigDefinition& rig, bool validate)
{
    // Comes before the formats are read, because an operator's format is settled by its
    // validation. With validate false the caller relies on the inputs being validated already.
    if (validate)
        validateInputs();
    // Camera i is the operator's (flat) input i.
    const int n = owner_->inputs();
    rig.setNumberCameras(static_cast<unsigned long>(std::max(0, n)));
    for (int i = 0; i < n; ++i) {
        auto* in = dynamic_cast<Norv::Image::Iop*>(owner_->input(i));
        // An input that is missing or is no Iop has no format to give, so its camera keeps the one
        // it has.
        if (!in)
            continue;
        CameraDefinition c = rig.getCamera(static_cast<unsigned long>(i));
        c.setFormatWidth(in->format().width());
        c.setFormatHeight(in->format().height());
        c.setFormatPixelAspect(in->format().pixel_aspect());
        rig.setCamera(static_cast<unsigned long>(i), c);
    }
    // What was typed stays in the table; what the rig hands on names only
    // other cameras that it has.
    const unsigned long count = rig.getNumberCameras();
    // Runs after the camera count is final, since that is the limit for the links. With 3 cameras,
    // camera 0 linked to 0, 2 and 7 keeps only 2: 0 is itself and 7 does not exist.
    for (unsigned long i = 0; i < count; ++i) {
        CameraRigDefinition::LinkSet links;
        for (unsigned long l : rig.getLinks()[i])
            if (l != i && l < count)
                links.insert(l);
        rig.setLinked(i, links);
    }
}

// Returns 0 only when there is no table, and 1 otherwise, whether or not there was anything to
// update.
int CameraRigManager::updateUI(const Norv::Image::OutputContext& ctx)
{
    Norv::Image::Knob* table = knob("cameras");
    if (!table)
        return 0;
    // The same context again needs no work. haveUIContext_ makes the first call go through, when
    // lastUIContext_ does not hold a real one yet.
    if (haveUIContext_ && ctx == lastUIContext_)
        return 1;
    // Table and camera knobs follow the same rule, so both are locked between the key frames of a
    // keyed rig.
    table->enable(camerasEditableAt(static_cast<int>(ctx.frame())));
    updateCameraKnobsFromSelection();
    lastUIContext_ = ctx;
    haveUIContext_ = true;
    return 1;
}

void CameraRigManager::appendHash(Norv::Image::Hash& hash)
{
    // The null context is fine because the rig knob's append does not use it: keyed rigs are
    // hashed whole, not for one frame.
    if (CameraRigKnob* k = rigKnob())
        k->append(hash, nullptr);
}

int CameraRigManager::getNumberCameras() const
{
    // The knob, not its storage: the store pass may not have run since a refresh.
    Norv::Image::Knob* k = knob("numCameras");
    // The stored member is used only when the knob does not exist.
    return k ? static_cast<int>(k->get_value(0)) : numCameras_;
}

// Like the setters below, changes the rig knob first and then refreshes, since table and knobs are
// filled from it. Key frames go with the reset.
void CameraRigManager::resetCameras()
{
    if (CameraRigKnob* k = rigKnob()) {
        k->resetSolvedRig();
        refreshFromRig();
    }
}

// Drops the key frames but keeps the default rig, so the solve can be undone by resetCameras.
void CameraRigManager::setSolvedRig(const CameraRigDefinition& rig)
{
    if (CameraRigKnob* k = rigKnob()) {
        k->setSolvedRig(rig);
        refreshFromRig();
    }
}

void CameraRigManager::setKeyedSolvedRigs(const std::vector<int>& frames, const std::vector<CameraRigDefinition>& rigs)
{
    if (CameraRigKnob* k = rigKnob()) {
        k->setKeyedSolvedRigs(std::vector<int>(frames), rigs);
        refreshFromRig();
    }
}

// Replaces the default rig too, so resetCameras then returns to this rig and not to the earlier
// one.
void CameraRigManager::setRig(const CameraRigDefinition& rig)
{
    if (CameraRigKnob* k = rigKnob()) {
        k->setRig(rig);
        refreshFromRig();
    }
}

void CameraRigManager::setNumberCameras(int count)
{
    if (CameraRigKnob* k = rigKnob()) {
        k->setNumberCameras(count);
        refreshFromRig();
    }
}

bool CameraRigManager::setAllCameraParameters(int lensType, float focalLength, float sensorWidth, float sensorHeight)
{
    CameraRigKnob* k = rigKnob();
    if (!k || !k->setAllCameraParameters(lensType, focalLength, sensorWidth, sensorHeight))
        return false;
    refreshFromRig();
    return true;
}

// Taken from getRig, so with key frames it is the first camera of the first key. The arguments are
// left untouched when this returns false, for want of a rig knob or of any camera.
bool CameraRigManager::getFirstCameraParameters(int& lensType, float& focalLength, float& sensorWidth,
                                                float& sensorHeight)
{
    CameraRigKnob* k = rigKnob();
    if (!k)
        return false;
    const CameraRigDefinition rig = k->getRig();
    if (rig.getNumberCameras() == 0)
        return false;
    const CameraDefinition& c = rig.getCamera(0);
    lensType = static_cast<int>(c.getProjection());
    focalLength = static_cast<float>(c.getFocalLength());
    sensorWidth = static_cast<float>(c.getSensorSize()[0]);
    sensorHeight = static_cast<float>(c.getSensorSize()[1]);
    return true;
}

void CameraRigManager::rotateCameras(const std::set<unsigned long>& cameras, const Norv::Image::Matrix4& m)
{
    CameraRigKnob* k = rigKnob();
    if (!k)
        return;
    Norv::Image::Knob* solved = knob("isSolved");
    // Before a solve the default rig has to turn as well: writeText then saves only the default
    // rig, and turning the solved one alone would be lost on reading. After a solve it stays as
    // the rig to reset to.
    k->rotateCameras(cameras, m, !solved || solved->get_value(0) == 0.0);
    refreshFromRig();
}

// Repeats a pattern of left then right cameras down the table. With 2 left and 1 right, six rows
// become left, left, right, left, left, right.
void CameraRigManager::setStereoOutputViews(unsigned numLeft, unsigned numRight)
{
    Norv::Image::KnobTable* table = camerasTable();
    const unsigned total = numLeft + numRight;
    // A total of zero would divide by zero in the remainder below.
    if (!table || total == 0)
        return;
    for (int i = 0; i < table->rowCount(); ++i)
        table->setValue(i, kView, static_cast<unsigned>(i) % total < numLeft ? 1.f : 2.f);
    // Once, after the last row, so the rig changes in one step rather than row by row.
    commitTableToRig();
}

void CameraRigManager::clearOutputViews()
{
    Norv::Image::KnobTable* table = camerasTable();
    if (!table)
        return;
    // 0 is All, which puts the camera in both views.
    for (int i = 0; i < table->rowCount(); ++i)
        table->setValue(i, kView, 0.f);
    commitTableToRig();
}

// Nodal means that the cameras share the rig's centre: the distances from it add up to less than
// the smallest normal float, about 1.2e-38. Distances cannot cancel each other, so one camera off
// centre is enough for false. A rig without cameras counts as nodal.
bool CameraRigManager::isNodalRig(const CameraRigDefinition& rig)
{
    double sum = 0;
    for (const CameraDefinition& c : rig.getCameras())
        sum += c.getPosition().magnitude();
    return sum < std::numeric_limits<float>::min();
}

void CameraRigManager::validateInputs()
{
    // Unconnected inputs are null and are passed over.
    for (int i = 0, n = owner_->inputs(); i < n; ++i)
        if (Norv::Image::Op* in = owner_->input(i))
            in->validate(false);
}

} // namespace Research
} // namespace Quennel
