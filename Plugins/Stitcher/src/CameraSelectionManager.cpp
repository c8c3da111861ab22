// The cameras tab: the override switch, the camera and link tables and their presets.

#include <Stitcher/KnobManagers.h>
#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>

#include <algorithm>
#include <map>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;
using Norv::Image::KnobTable;

namespace {

// Keeps the user's choice of cameras and links in two host tables and answers it to the render.
// The interface side reads the live tables and the current projection knob: updateTables rebuilds
// the rows from the rig, and knobChanged passes an edit on from the cameras to the links and their
// presets. The render side (enabledCameras, enabledLinks and the hashes) reads the values stored
// by the last store pass. The camera table has to be settled before the link table, since the
// enabled camera rows decide which links are listed.
const char* const kPresets[] = {"All", "Custom", "None", nullptr};
const char* const kSplitWarning =
    "message \"Warning: Stitcher saved with a previous version, use controls in the Stereo tab instead of Input "
    "Splits.\"";
// Columns of both tables. Column 2 is the second camera in the link table and the name in the
// camera table, hence two constants of the same value.
constexpr int kEnabled = 0, kFirst = 1, kSecond = 2, kName = 2;

// A link row's cameras (0-based) when they name two different cameras of the table.
bool linkOfRow(const KnobTable& t, int row, int cameraRows, CameraSelectionManager::Link& link)
{
    // The table shows cameras from 1, the code counts from 0: a row showing 2 and 5 becomes {1,
    // 4}. The order of the two is kept as it stands in the row.
    const int a = static_cast<int>(t.getValue(row, kFirst)) - 1, b = static_cast<int>(t.getValue(row, kSecond)) - 1;
    if (a < 0 || a >= cameraRows || b < 0 || b >= cameraRows || a == b)
        return false;
    link = {a, b};
    return true;
}

// 0 "All" when every row is on (also without rows), 2 "None" when none is, else 1 "Custom".
int presetOf(const KnobTable& t)
{
    // The result is an index into kPresets. With no rows both counts are 0, and the first test
    // makes that "All" before the "None" test is reached.
    int on = 0;
    for (int r = 0; r < t.rowCount(); ++r)
        on += t.getBool(r, kEnabled) ? 1 : 0;
    return on == t.rowCount() ? 0 : on == 0 ? 2 : 1;
}

// Reads the preset from the knob rather than the stored member. "Custom" names no particular
// state, so it leaves the rows alone; a missing knob counts as "All".
void applyPreset(StitcherPlugin* owner, const char* presetKnob, KnobTable* t)
{
    const Knob* k = owner->knob(presetKnob);
    const int value = k ? static_cast<int>(k->get_value()) : 0;
    if (!t || value == 1)
        return;
    t->beginChanges();
    for (int r = 0; r < t->rowCount(); ++r)
        t->setBool(r, kEnabled, value == 0);
    t->endChanges(true);
}

// Gathers every row index first and deletes them in one call, so that no index shifts during the
// loop. An empty table gets neither of the two delete calls.
void deleteAllRows(KnobTable& t)
{
    std::vector<int> rows;
    for (int r = 0; r < t.rowCount(); ++r)
        rows.push_back(r);
    if (!rows.empty()) {
        t.deleteRows(rows);
        t.deleteRowsDone();
    }
}

} // namespace

CameraSelectionManager::CameraSelectionManager(StitcherPlugin* owner)
    : owner_(owner), cameraTable_(owner, "camKnob"), linkTable_(owner, "linkKnob")
{
    // The column order must agree with kEnabled, kFirst, kSecond and kName, and enabledCameras and
    // enabledLinks answer nothing unless there are exactly three columns. Only the check box can
    // be edited.
    cameraTable_.setColumns({{"e", KnobTable::CHECKBOX_COLUMN, true, 27},
                             {"id", KnobTable::NUMBER_COLUMN, false, 0},
                             {"name", KnobTable::TEXT_COLUMN, false, 140}});
    linkTable_.setColumns({{"e", KnobTable::CHECKBOX_COLUMN, true, 27},
                           {"first", KnobTable::NUMBER_COLUMN, false, 70},
                           {"second", KnobTable::NUMBER_COLUMN, false, 70}});
}

void CameraSelectionManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Tab_knob(f, "Cameras");
    Bool_knob(f, &overrideCameras_, "overrideCameras", "Override Cameras");
    Tooltip(f, "Allow customisation of which cameras and links are used for stitching.");
    Text_knob(f, "");
    // This named group is the one enableTabGroup switches on and off. The unnamed TABGROUP_KNOB
    // further down, with knobExtra(1), is its other end, so the two tabs must stay between them.
    f(TABGROUP_KNOB, NO_STORE, nullptr, "editCamerasTabGroup", "", knobExtra(0));
    Tab_knob(f, "Selected");
    cameraTable_.knobs(f);
    Tooltip(f, "Select which cameras are enabled.");
    Enumeration_knob(f, &cameraPreset_, kPresets, "camPreset", "Preset");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, "Select a camera combination preset.");
    Text_knob(f, " ");
    Tab_knob(f, "Linked");
    linkTable_.knobs(f);
    Tooltip(f, "Select which images are linked together, which will cause them to be warped to become aligned.");
    Enumeration_knob(f, &linkPreset_, kPresets, "linkPreset", "Preset");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, "Select an image link combination preset.");
    Text_knob(f, " ");
    f(TABGROUP_KNOB, NO_STORE, nullptr, nullptr, nullptr, knobExtra(1));
    // These names stay declared so that scripts which still set them can load; only alphaSplit
    // carries a warning to show.
    Obsolete_knob(f, "alphaSplit", kSplitWarning);
    Obsolete_knob(f, "alphaBBox", "");
    Obsolete_knob(f, "camHash", "");
    Obsolete_knob(f, "linkHash", "");
}

// None for a count out of range: the render fails naming the key.
int CameraSelectionManager::metaDataCameraCount() const
{
    const MetaDataHandler& md = owner_->metaData();
    return md.numberCamerasProblem().empty() ? static_cast<int>(md.getNumberCameras()) : 0;
}

// The count for the interface, by the projection the knob shows now. numberOfCameras is its twin
// for the render, by the stored projection; the two can differ between a knob change and the next
// store.
int CameraSelectionManager::currentCameraCount() const
{
    if (owner_->mainKnobs().latLongInputSelected())
        return owner_->inputManager().numberOfCameras();
    return metaDataCameraCount();
}

// Lat-long input has no rig links, so each camera pairs with all later ones: with 4 cameras,
// camera 1 gives 2 and 3. The metadata is asked with a number from 1, but its answers are used as
// numbers from 0.
std::vector<int> CameraSelectionManager::currentLinksOf(int c, int count) const
{
    std::vector<int> links;
    if (owner_->mainKnobs().latLongInputSelected()) {
        for (int l = c + 1; l < count; ++l)
            links.push_back(l);
        return links;
    }
    for (unsigned long l : owner_->metaData().getLinks(c + 1))
        links.push_back(static_cast<int>(l));
    return links;
}

int CameraSelectionManager::numberOfCameras() const
{
    if (owner_->mainKnobs().isLatLongInput())
        return owner_->inputManager().numberOfCameras();
    return metaDataCameraCount();
}

std::vector<int> CameraSelectionManager::linksOf(int c) const
{
    std::vector<int> links;
    if (owner_->mainKnobs().isLatLongInput()) {
        for (int l = c + 1, n = numberOfCameras(); l < n; ++l)
            links.push_back(l);
        return links;
    }
    for (unsigned long l : owner_->metaData().getLinks(c + 1))
        links.push_back(static_cast<int>(l));
    return links;
}

std::set<CameraSelectionManager::Link> CameraSelectionManager::candidateLinks(const std::set<int>& cameras) const
{
    // A pair reported from both ends, as 0 to 1 and 1 to 0, becomes the single entry (0, 1): the
    // lower camera goes first and the set drops the repeat.
    std::set<Link> pairs;
    const int n = currentCameraCount();
    for (int i = 0; i < n; ++i)
        for (int c : currentLinksOf(i, n))
            if (cameras.count(i) && cameras.count(c))
                pairs.insert({std::min(i, c), std::max(i, c)});
    return pairs;
}

std::set<int> CameraSelectionManager::enabledCameraRows() const
{
    std::set<int> rows;
    if (const KnobTable* t = cameraTable_.table())
        for (int r = 0; r < t->rowCount(); ++r)
            if (t->getBool(r, kEnabled))
                rows.insert(r);
    return rows;
}

std::set<CameraSelectionManager::Link> CameraSelectionManager::linkRows() const
{
    // Reads the rows whether their box is on or off, as linkTableOutOfDate asks only which pairs
    // are listed. Both tables are needed, since the camera rows bound the valid numbers.
    std::set<Link> rows;
    const KnobTable* t = linkTable_.table();
    const KnobTable* cameras = cameraTable_.table();
    if (!t || !cameras)
        return rows;
    Link link;
    for (int r = 0; r < t->rowCount(); ++r)
        if (linkOfRow(*t, r, cameras->rowCount(), link))
            rows.insert(link);
    return rows;
}

void CameraSelectionManager::updateCameraTable()
{
    KnobTable* t = cameraTable_.table();
    if (!t)
        return;
    t->beginChanges();
    // The boxes must be read before the rows are deleted. They are remembered by position: on,
    // off, on grown to five cameras becomes on, off, on, on, on.
    std::vector<bool> remembered;
    for (int r = 0; r < t->rowCount(); ++r)
        remembered.push_back(t->getBool(r, kEnabled));
    deleteAllRows(*t);
    const int n = currentCameraCount();
    for (int r = 0; r < n; ++r)
        t->addRow(-1);
    for (int r = 0; r < n; ++r) {
        t->setBool(r, kEnabled,
                   r < static_cast<int>(remembered.size()) ? remembered[static_cast<std::size_t>(r)] : true);
        t->setValue(r, 1, static_cast<float>(r + 1));
        t->setText(r, kName, owner_->metaData().getName(r + 1));
    }
    t->endChanges(true);
}

void CameraSelectionManager::updateLinkTable()
{
    KnobTable* t = linkTable_.table();
    KnobTable* cameras = cameraTable_.table();
    if (!t || !cameras)
        return;
    // Links are offered only between cameras switched on, so the camera table has to be up to date
    // when this runs.
    const std::set<int> enabled = enabledCameraRows();
    t->beginChanges();
    // Remembered by camera pair and not by row, because a pair moves to another row when cameras
    // are switched on or off. Rows that name no valid pair are forgotten.
    std::map<Link, bool> remembered;
    bool anyOn = false, anyOff = false;
    Link link;
    for (int r = 0; r < t->rowCount(); ++r)
        if (linkOfRow(*t, r, cameras->rowCount(), link)) {
            const bool on = t->getBool(r, kEnabled);
            remembered[link] = on;
            (on ? anyOn : anyOff) = true;
        }
    deleteAllRows(*t);
    const std::set<Link> pairs = candidateLinks(enabled);
    for (std::size_t j = 0; j < pairs.size(); ++j)
        t->addRow(-1);
    int row = 0;
    for (const Link& p : pairs) {
        // If (0, 1) was off and was the only row, a new (1, 2) starts off too; had any remembered
        // link been on, or had there been none, it would start on.
        const auto found = remembered.find(p);
        // A new link follows the user's evident choice: off only when every remembered one was.
        const bool on = found != remembered.end() ? found->second : !(anyOff && !anyOn);
        t->setBool(row, kEnabled, on);
        t->setValue(row, kFirst, static_cast<float>(p.first + 1));
        t->setValue(row, kSecond, static_cast<float>(p.second + 1));
        ++row;
    }
    t->endChanges(true);
}

// Cameras first: the link table is built from the camera rows and their boxes.
void CameraSelectionManager::updateTables()
{
    updateCameraTable();
    updateLinkTable();
}

void CameraSelectionManager::updateCameraPreset()
{
    const KnobTable* t = cameraTable_.table();
    if (Knob* k = owner_->knob("camPreset"); k && t)
        k->set_value(presetOf(*t));
}

void CameraSelectionManager::updateLinkPreset()
{
    const KnobTable* t = linkTable_.table();
    if (Knob* k = owner_->knob("linkPreset"); k && t)
        k->set_value(presetOf(*t));
}

void CameraSelectionManager::applyCameraPreset() { applyPreset(owner_, "camPreset", cameraTable_.table()); }

void CameraSelectionManager::applyLinkPreset() { applyPreset(owner_, "linkPreset", linkTable_.table()); }

void CameraSelectionManager::enableTabGroup(bool on)
{
    if (Knob* k = owner_->knob("editCamerasTabGroup"))
        k->enable(on);
}

bool CameraSelectionManager::knobChanged(Knob* k)
{
    // Opening the panel changes no row; it only brings the group's state and both preset menus
    // into line with the tables.
    if (k == Knob::showPanel) {
        const Knob* o = owner_->knob("overrideCameras");
        enableTabGroup(o && o->get_value() != 0.0);
        updateCameraPreset();
        updateLinkPreset();
        return true;
    }
    const std::string name = k ? k->name() : std::string();
    if (name == "overrideCameras")
        enableTabGroup(k->get_value() != 0.0);
    const KnobTable* cameras = cameraTable_.table();
    if (!cameras)
        return false;
    // With a row count that no longer fits the input, the edit is not passed on: the rows would
    // stand for other cameras. updateTables has to rebuild them first.
    if (currentCameraCount() != cameras->rowCount())
        return true;
    if (name == "camKnob") {
        // A camera box changes which links are possible, so the link rows are rebuilt before the
        // link preset is worked out from them.
        updateCameraPreset();
        updateLinkTable();
        updateLinkPreset();
    } else if (name == "camPreset") {
        applyCameraPreset();
        updateLinkTable();
        updateLinkPreset();
    } else if (name == "linkKnob") {
        updateLinkPreset();
    } else if (name == "linkPreset") {
        applyLinkPreset();
    }
    return true;
}

bool CameraSelectionManager::cameraTableOutOfDate() const
{
    const KnobTable* t = cameraTable_.table();
    if (!t)
        return false;
    // The counts are compared first, so that the loop below asks for names only of cameras that
    // exist.
    if (t->rowCount() != currentCameraCount())
        return true;
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->getText(r, kName) != owner_->metaData().getName(r + 1))
            return true;
    return false;
}

bool CameraSelectionManager::linkTableOutOfDate() const
{
    if (!linkTable_.table() || !cameraTable_.table())
        return false;
    // The comparison is exact, so a row counts as matching only with its lower camera first, the
    // way updateLinkTable writes it.
    return linkRows() != candidateLinks(enabledCameraRows());
}

bool CameraSelectionManager::tablesOutOfDate() const { return cameraTableOutOfDate() || linkTableOutOfDate(); }

std::set<int> CameraSelectionManager::enabledCameras() const
{
    std::set<int> cameras;
    // Stored values, not the live table. The row count may be older than the rig's, so rows past
    // the last camera are ignored.
    const TableKnobManager::Values& v = cameraTable_.values();
    if (v.size() != 3)
        return cameras;
    const int n = std::min(static_cast<int>(v[kEnabled].size()), numberOfCameras());
    for (int r = 0; r < n; ++r)
        if (v[kEnabled][static_cast<std::size_t>(r)] != 0.0)
            cameras.insert(r);
    return cameras;
}

std::set<CameraSelectionManager::Link> CameraSelectionManager::enabledLinks() const
{
    std::set<Link> links;
    const TableKnobManager::Values& v = linkTable_.values();
    if (v.size() != 3)
        return links;
    const int n = numberOfCameras();
    // Columns of unequal length are read only as far as the shortest reaches.
    const std::size_t rows = std::min({v[0].size(), v[1].size(), v[2].size()});
    for (std::size_t r = 0; r < rows; ++r) {
        if (v[kEnabled][r] == 0.0)
            continue;
        const int a = static_cast<int>(v[kFirst][r]) - 1, b = static_cast<int>(v[kSecond][r]) - 1;
        if (a >= 0 && a < n && b >= 0 && b < n && a != b)
            links.insert({a, b});
    }
    return links;
}

void CameraSelectionManager::append(Norv::Image::Hash& h) const
{
    // With the override off the tables have no say in the result, so editing them leaves the hash
    // as it was.
    h.append(overrideCameras_);
    if (!overrideCameras_)
        return;
    for (const auto& column : linkTable_.values())
        for (double v : column)
            h.append(v);
    for (const auto& column : cameraTable_.values())
        for (double v : column)
            h.append(v);
}

void CameraSelectionManager::appendRendererHash(Norv::Image::Hash& h) const
{
    // Only the link table goes in here; the renderer's own hash method is given the set of cameras
    // as an argument.
    if (!overrideCameras_)
        return;
    for (const auto& column : linkTable_.values())
        for (double v : column)
            h.append(v);
}

} // namespace Research
} // namespace Quennel
