// The cameras table: its columns, rows to rigs and back, and the links text.

#include <CameraSolver/CameraRigManager.h>

#include <CameraSolver/CameraRigKnob.h>
#include <CameraSolver/CameraSolverPlugin.h>

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>

#include <cmath>
#include <sstream>

namespace Quennel {
namespace Research {

namespace {

// Keeps the "cameras" table knob and camera rigs in step, in both directions. Row i stands for
// camera i, and the copies between table and rig do nothing when the counts differ, so
// setTableRowCount must have sized the table first. A second path avoids reading cells:
// addCamerasTable binds the numeric columns to columnValues_, and rigFromStoredValues builds a rig
// from a copy of those arrays taken under valuesLock_. Links are stored in the rig as indices from
// 0 but shown in the table as numbers from 1.
struct ColumnSpec {
    const char* name;
    int kind;
    int width;
};

// An entry's position is its column index, which the k constants and kBindingOrder also use.
// Inserting or moving an entry means changing those with it.
const ColumnSpec kColumns[CameraRigManager::kColumnCount] = {
    {"e", 4, 27},        {"name", 3, 58},     {"lens", 1, 35},    {"size_x", 2, 58},   {"size_y", 2, 58},
    {"focal", 2, 58},    {"X", 2, 58},        {"Y", 2, 58},       {"Z", 2, 58},        {"RX", 2, 58},
    {"RY", 2, 58},       {"RZ", 2, 58},       {"shift_x", 2, 58}, {"shift_y", 2, 58},  {"distort1", 2, 58},
    {"distort2", 2, 58}, {"distort3", 2, 58}, {"crop", 1, 35},    {"crop_x", 2, 58},   {"crop_y", 2, 58},
    {"feather", 2, 58},  {"links", 3, 58},    {"view", 1, 35},    {"unsolved", 4, 27},
};

// The order in which the stored-value arrays are registered.
const int kBindingOrder[] = {0, 2, 5, 3, 4, 12, 13, 14, 15, 16, 6, 7, 8, 9, 10, 11, 17, 18, 19, 20, 22};

} // namespace

// Serves two passes of the knob callback. When knobs are being made it creates the table and its
// columns; otherwise it readies the existing table for storing. Both passes then bind the value
// arrays.
void CameraRigManager::addCamerasTable(Norv::Image::Knob_Callback f)
{
    Norv::Image::Knob* k = nullptr;
    if (f.makeKnobs()) {
        // The loop below takes each spec by reference, because its address less the start of
        // kColumns gives the column index. That is how the unsolved column alone gets a false
        // flag.
        k = Norv::Image::Table_knob(f, "cameras", "");
        if (k && k->table())
            for (const ColumnSpec& c : kColumns)
                k->table()->addColumn(c.name, c.name, c.kind, &c - kColumns != kUnsolved, c.width, true);
    } else {
        // The store is opened on the existing table before Table_knob runs for this pass.
        if (Norv::Image::KnobTable* existing = camerasTable())
            existing->beginStore();
        k = Norv::Image::Table_knob(f, "cameras", "");
    }
    if (!k)
        k = f.lastKnob();
    // k may come from Table_knob or, when that returned null, from the callback's last knob, so
    // its table is checked again.
    if (k && k->table()) {
        // rigFromStoredValues copies the same arrays under this lock.
        std::lock_guard<std::mutex> hold(valuesLock_);
        // The column number picks both the table column and its array, so the order of binding
        // cannot mix columns up. Name, links and unsolved are not bound.
        for (int c : kBindingOrder)
            k->table()->bindColumn(c, &columnValues_[static_cast<std::size_t>(c)], 0);
        k->table()->bindingDone();
    }
    Norv::Image::SetFlags(f, Norv::Image::Knob::DO_NOT_WRITE | Norv::Image::Knob::EARLY_STORE |
                                 Norv::Image::Knob::DO_NOT_SAVE_TO_NODE_PRESET);
}

// Looks the knob up on every call and gives null when it does not exist or has no table. Callers
// test for that and give up quietly.
Norv::Image::KnobTable* CameraRigManager::camerasTable() const
{
    Norv::Image::Knob* k = knob("cameras");
    return k ? k->table() : nullptr;
}

// A null frame reads the plain cell values; otherwise the numeric cells are read at *frame. On a
// false return, out is left as it was.
bool CameraRigManager::readRow(int row, const double* frame, CameraTableRow& out) const
{
    Norv::Image::KnobTable* t = camerasTable();
    if (!t || row < 0 || row >= t->rowCount())
        return false;
    auto value = [&](int column) { return frame ? t->getValueAt(row, column, *frame) : t->getValue(row, column); };
    out.name = t->getText(row, kName);
    out.enabled = t->getBool(row, kEnabled);
    // The view is read without the frame even when one is given, as are the name, enabled flag and
    // links, so these do not vary over time.
    out.view = static_cast<int>(std::trunc(t->getValue(row, kView)));
    // Truncation drops the fraction towards zero, so a cell holding 2.9 selects lens 2.
    out.lens = static_cast<int>(std::trunc(value(kLens)));
    out.crop = static_cast<int>(std::trunc(value(kCrop)));
    out.sizeX = value(kSizeX);
    out.sizeY = value(kSizeY);
    out.focal = value(kFocal);
    out.x = value(kX);
    out.y = value(kY);
    out.z = value(kZ);
    out.rx = value(kRX);
    out.ry = value(kRY);
    out.rz = value(kRZ);
    out.shiftX = value(kShiftX);
    out.shiftY = value(kShiftY);
    out.distort1 = value(kDistort1);
    out.distort2 = value(kDistort2);
    out.distort3 = value(kDistort3);
    out.cropX = value(kCropX);
    out.cropY = value(kCropY);
    out.feather = value(kFeather);
    out.links = parseLinks(t->getText(row, kLinks));
    return true;
}

bool CameraRigManager::readTableRow(int row, CameraTableRow& out) const { return readRow(row, nullptr, out); }

bool CameraRigManager::readTableRowAt(int row, double frame, CameraTableRow& out) const
{
    return readRow(row, &frame, out);
}

// Leaves the rig unchanged when the table is missing or its row count differs from the number of
// cameras, since rows and cameras are matched by index alone.
void CameraRigManager::rowsToRig(CameraRigDefinition& rig, const double* frame) const
{
    Norv::Image::KnobTable* t = camerasTable();
    if (!t || static_cast<unsigned long>(t->rowCount()) != rig.getNumberCameras())
        return;
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraTableRow r;
        if (!readRow(static_cast<int>(i), frame, r))
            return;
        // Edits a copy and puts it back with setCamera. Starting from the existing camera keeps
        // settings that have no column here, and the unsolved flag, which is not read back from
        // the table.
        CameraDefinition c = rig.getCamera(i);
        c.setName(r.name);
        c.setEnabled(r.enabled);
        c.setOutputView(static_cast<OutputViewEnum>(r.view));
        c.setProjection(static_cast<ProjectionTypeEnum>(r.lens));
        c.setFocalLength(r.focal);
        c.setSensorSize(r.sizeX, r.sizeY);
        c.setCentreShift(r.shiftX, r.shiftY);
        c.setDistortion(r.distort1, r.distort2, r.distort3);
        c.setPosition(r.x, r.y, r.z);
        c.setRotation(r.rx, r.ry, r.rz);
        rig.setCamera(i, c);
        CropDefinition crop = rig.getCrops()[i];
        crop.setShape(static_cast<CropShapeEnum>(r.crop));
        crop.setSize(r.cropX, r.cropY);
        crop.setFeather(r.feather);
        rig.setCrop(i, crop);
        rig.setLinked(i, r.links);
    }
}

void CameraRigManager::tableToRig(CameraRigDefinition& rig) const { rowsToRig(rig, nullptr); }

void CameraRigManager::tableToRigAt(CameraRigDefinition& rig, double frame) const { rowsToRig(rig, &frame); }

// The reverse of rowsToRig, with the same requirement that the counts match. With a frame, the
// keyed columns get a value at that frame; without one, the plain cells are set.
void CameraRigManager::rigToRows(const CameraRigDefinition& rig, const double* frame)
{
    Norv::Image::KnobTable* t = camerasTable();
    if (!t || static_cast<unsigned long>(t->rowCount()) != rig.getNumberCameras())
        return;
    t->beginChanges();
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        const int row = static_cast<int>(i);
        const CameraDefinition& c = rig.getCamera(i);
        const CropDefinition& crop = rig.getCrops()[i];
        // Only this helper looks at the frame for numbers. Columns written with setValue directly,
        // such as lens, sensor size, view and crop shape, hold one value for the whole shot.
        auto keyed = [&](int column, double v) {
            if (frame)
                t->setValueAt(row, column, v, *frame);
            else
                t->setValue(row, column, static_cast<float>(v));
        };
        t->setText(row, kName, c.getName());
        t->setBool(row, kEnabled, c.getEnabled());
        t->setValue(row, kView, static_cast<float>(c.getOutputView()));
        t->setValue(row, kLens, static_cast<float>(c.getProjection()));
        t->setValue(row, kSizeX, static_cast<float>(c.getSensorSize()[0]));
        t->setValue(row, kSizeY, static_cast<float>(c.getSensorSize()[1]));
        keyed(kFocal, c.getFocalLength());
        keyed(kShiftX, c.getCentreShift()[0]);
        keyed(kShiftY, c.getCentreShift()[1]);
        keyed(kDistort1, c.getDistortion()[0]);
        keyed(kDistort2, c.getDistortion()[1]);
        keyed(kDistort3, c.getDistortion()[2]);
        keyed(kX, c.getPosition()[0]);
        keyed(kY, c.getPosition()[1]);
        keyed(kZ, c.getPosition()[2]);
        keyed(kRX, c.getRotation()[0]);
        keyed(kRY, c.getRotation()[1]);
        keyed(kRZ, c.getRotation()[2]);
        t->setValue(row, kCrop, static_cast<float>(crop.getShape()));
        keyed(kCropX, crop.getSize()[0]);
        keyed(kCropY, crop.getSize()[1]);
        keyed(kFeather, crop.getFeather());
        t->setText(row, kLinks, formatLinks(rig.getLinks()[i]));
        // Keyed rigs share the static cell: left out at any key shows.
        if (!frame || c.getUnsolved())
            t->setBool(row, kUnsolved, c.getUnsolved());
    }
    t->endChanges(true);
}

void CameraRigManager::rigToTable(const CameraRigDefinition& rig) { rigToRows(rig, nullptr); }

void CameraRigManager::rigToTableAt(const CameraRigDefinition& rig, double frame) { rigToRows(rig, &frame); }

// Starts from the rig in the knob and overlays the stored numbers. Names and links therefore come
// from the knob's rig, because those text columns have no array.
bool CameraRigManager::rigFromStoredValues(CameraRigDefinition& rig)
{
    CameraRigKnob* k = rigKnob();
    if (!k)
        return false;
    // Assigned before the sizes are checked, so a false return after this point still leaves the
    // caller with the knob's rig.
    rig = k->getRig();
    std::array<std::vector<double>, kColumnCount> values;
    {
        // A snapshot: the interface thread rewrites the arrays while renders read them.
        std::lock_guard<std::mutex> hold(valuesLock_);
        values = columnValues_;
    }
    // Each bound array must hold one value per camera. With 6 cameras and 5 stored focal lengths
    // the function gives up, which also keeps the unchecked indexing in at() within range.
    const std::size_t n = rig.getNumberCameras();
    for (int c : kBindingOrder)
        if (values[static_cast<std::size_t>(c)].size() != n)
            return false;
    auto at = [&](int column, std::size_t i) { return values[static_cast<std::size_t>(column)][i]; };
    for (std::size_t i = 0; i < n; ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setEnabled(at(kEnabled, i) != 0.0);
        c.setOutputView(static_cast<OutputViewEnum>(static_cast<int>(std::trunc(at(kView, i)))));
        c.setProjection(static_cast<ProjectionTypeEnum>(static_cast<int>(std::trunc(at(kLens, i)))));
        c.setFocalLength(at(kFocal, i));
        c.setSensorSize(at(kSizeX, i), at(kSizeY, i));
        c.setCentreShift(at(kShiftX, i), at(kShiftY, i));
        c.setDistortion(at(kDistort1, i), at(kDistort2, i), at(kDistort3, i));
        c.setPosition(at(kX, i), at(kY, i), at(kZ, i));
        c.setRotation(at(kRX, i), at(kRY, i), at(kRZ, i));
        // Comes after the projection, focal length and sensor size are set, so the field of view
        // is worked out from the new values.
        c.setFieldOfViewFromFocalLength();
        rig.setCamera(i, c);
        CropDefinition crop = rig.getCrops()[i];
        crop.setShape(static_cast<CropShapeEnum>(static_cast<int>(std::trunc(at(kCrop, i)))));
        crop.setSize(at(kCropX, i), at(kCropY, i));
        crop.setFeather(at(kFeather, i));
        rig.setCrop(i, crop);
    }
    return true;
}

// Rebuilds the table instead of growing or trimming it: the old rows are deleted and count new
// ones added. Previous cell contents are lost, so the caller has to fill the rows afterwards.
void CameraRigManager::setTableRowCount(unsigned count)
{
    Norv::Image::KnobTable* t = camerasTable();
    if (!t)
        return;
    t->beginChanges();
    // Rows are deleted through the selection, so the user's selection is remembered before every
    // row is selected.
    const std::vector<int> selected = t->selectedRows();
    std::vector<int> all;
    for (int r = 0; r < t->rowCount(); ++r)
        all.push_back(r);
    t->clearSelection();
    t->selectRows(all);
    t->deleteSelectedRows();
    for (unsigned i = 0; i < count; ++i)
        t->addRow(-1);
    // Puts back the selected rows that still exist. With rows 1 and 4 selected and a new count of
    // 3, only row 1 stays selected.
    std::vector<int> keep;
    for (int r : selected)
        if (r < static_cast<int>(count))
            keep.push_back(r);
    t->clearSelection();
    t->selectRows(keep);
    t->endChanges(true);
}

void CameraRigManager::normaliseEditedCells()
{
    CameraRigKnob* rig = rigKnob();
    Norv::Image::KnobTable* t = camerasTable();
    if (!rig || !t)
        return;
    // Lives until the function returns, so the writes in the loop happen within one group.
    Norv::Image::KnobChangeGroup group;
    for (const Norv::Image::KnobTable::Cell& cell : t->editedCells()) {
        if (!rig->isAnimated())
            t->holdValue(cell.row, cell.column);
        // A round trip through the parser rewrites what the user typed into the form that will be
        // read: "2,3" becomes "2".
        if (cell.column == kLinks)
            t->setText(cell.row, kLinks, formatLinks(parseLinks(t->getText(cell.row, kLinks))));
    }
}

CameraRigDefinition::LinkSet CameraRigManager::parseLinks(const std::string& text)
{
    CameraRigDefinition::LinkSet links;
    std::istringstream is(text);
    // Signed, so that "-1" is read as a negative number and dropped below instead of wrapping to a
    // huge index. A number too large for the type fails the read and ends the loop.
    long long n = 0;
    // Stops at the first item that is no whole number (a comma included).
    while (is >> n) {
        // The text counts cameras from 1. Zero and negative numbers are skipped, but reading goes
        // on after them.
        if (n >= 1)
            links.insert(static_cast<unsigned long>(n - 1));
        // Looks at the character straight after the number. In "4.5" the 4 is kept as index 3,
        // then the dot ends the parse.
        const int next = is.peek();
        if (next != std::char_traits<char>::eof() && !std::isspace(next))
            break;
    }
    return links;
}

// The inverse of parseLinks: index 2 is written as "3", with single spaces between items. An empty
// set gives an empty text.
std::string CameraRigManager::formatLinks(const CameraRigDefinition::LinkSet& links)
{
    std::string out;
    for (unsigned long l : links) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(l + 1);
    }
    return out;
}

} // namespace Research
} // namespace Quennel
