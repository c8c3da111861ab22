// The main tab: input projection, stitch keys, output and export.

#include <Stitcher/KnobManagers.h>
#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>

#include <Panorama/InputViewKnobs.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

namespace {

// Runs the main tab and keeps the analysis keys, which live as animation on the hidden stitchKeys
// knob. The visible key list holds none of its own: it asks this class through getKeyFrames and
// sends edits to keyFrameAction. Every edit of the keys here ends with updateWarpKnobs and then
// updateKeyingHash, which enable the dependent knobs and write the keys as text into the
// operator's hash. The render side asks previousKey, nextKey and frameForSubInput which frames to
// read.
const char* const kInputProjections[] = {"Default (source)", "Latlong", nullptr};
const char* const kBlendTypes[] = {"Alpha", "Multi-Band", nullptr};
const char* const kFilters[] = {"Bilinear", "Cubic", "Lanczos", nullptr};
const char* const kNoItems[] = {nullptr};
// The button evaluates the current value of exportMenu, so each item put into that menu must have
// a Python expression as its value.
const char* const kExportScript = "script = ambrel.thisNode()['exportMenu'].value() \neval(script)";

} // namespace

MainKnobManager::MainKnobManager(StitcherPlugin* owner) : owner_(owner)
{
    // The default format may be null; append then hashes a size of 0 by 0.
    outputFormat_.format = defaultPanoramaFormat();
    outputFormat_.fullSizeFormat = defaultPanoramaFormat();
}

MainKnobManager::~MainKnobManager() = default;

void MainKnobManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Text_knob(f, "Input");
    Enumeration_knob(f, &inputProjectionType_, kInputProjections, "inputProjectionType", "Projection");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, "Set the projection for the input camera views. Use 'Source' to project inputs to the panorama using "
               "the metadata from S_CameraSolver. Use 'Latlong' for inputs that have already been projected to the "
               "output panorama.");
    Text_knob(f, " ");
    Text_knob(f, "Stitch");
    Link_knob(f, "enableWarps", "Enable Warps");
    Text_knob(f, " ");
    Link_knob(f, "overrideCameras", "Override Cameras");
    Text_knob(f, " ");
    Link_knob(f, "enableStereo", "Enable Stereo Stitch");
    Text_knob(f, " ");
    Text_knob(f, "Keying");
    // This knob does not cause a render itself. A change of keys reaches the operator's hash
    // through keyingHash, declared below without NO_RERENDER.
    Knob* keys = Int_knob(f, &stitchKeys_, "stitchKeys");
    SetFlags(f, Knob::INVISIBLE_FLAG | Knob::NO_RERENDER | Knob::HOST_BIT_30);
    DelegateKeyFrameDisplayKnob* display = DelegateKeyFrameDisplay_knob(f, "delegeteKeyFrames");
    if (display && keys)
        display->setDelegate(keys);
    Knob* list = MetaKeyFrame_knob(f, "metaStitchKeys", "Stitch Keys");
    SetFlags(f, Knob::NO_ANIMATION | Knob::DO_NOT_WRITE | Knob::HOST_BIT_30);
    Tooltip(f, "The analysis keys. The vector warp is calculated at the keyed frames to align the input images in "
               "stitching.");
    // Makes this object the source of the list's keys, so it must live as long as the knob uses
    // it.
    if (list && list->keyFrames())
        list->keyFrames()->setDelegate(this);
    Int_knob(f, &keyStep_, "keyStep", "Step");
    SetRange(f, 1, 100000);
    SetFlags(f, Knob::FORCE_RANGE | Knob::NO_RERENDER | Knob::HOST_BIT_30 | Knob::EARLY_STORE);
    Tooltip(f, "Set the number of frames between adjacent analysis keys. The image alignment is interpolated between "
               "the analysis keys. Reduce the frame separation to align content where there are rapid changes in "
               "depth. Increase the frame separation to improve temporal stability in the stitch.");
    Button(f, "addAllStitchKeys", "Key All");
    Tooltip(f, "Add stitch keys separated by the step size.");
    Button(f, "deleteAllStitchKeys", "Delete All");
    Tooltip(f, "Delete all stitch keys.");
    Text_knob(f, " ");
    String_knob(f, &keyingHash_, "keyingHash");
    SetFlags(f, Knob::INVISIBLE_FLAG | Knob::EARLY_STORE);
    Text_knob(f, " ");
    // Remembers that panelOpened has set its first key, so that reopening the panel does not bring
    // back a key the user deleted. It is kept out of node presets.
    Bool_knob(f, &keyingInitialised_, "keyingInitialised");
    SetFlags(f, Knob::NO_ANIMATION | Knob::INVISIBLE_FLAG | Knob::NO_RERENDER | Knob::EARLY_STORE |
                    Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Text_knob(f, "Output");
    Format_knob(f, &outputFormat_, "outputFormat", "Format");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, "Set the format for the output panorama.");
    Text_knob(f, " ");
    Enumeration_knob(f, &blendType_, kBlendTypes, "blendType", "Blend");
    Tooltip(f, "Select the image blending method.");
    Text_knob(f, " ");
    Enumeration_knob(f, &resampleType_, kFilters, "resampleType", "Filter");
    Tooltip(f, "Select the image resampling filter.");
    Text_knob(f, " ");
    Float_knob(f, &convergenceDepth_, "convergenceDepth", "Converge");
    SetRange(f, 0.01, 10000);
    SetFlags(f, Knob::FORCE_RANGE);
    Tooltip(f, "Set the convergence depth for the scene. Use convergence to align the input images before stitching "
               "to reduce any artefacts from the vector warp.");
    Text_knob(f, "Export");
    Text_knob(f, " ");
    Enumeration_knob(f, &exportMenu_, kNoItems, "exportMenu", "");
    SetFlags(f, Knob::DO_NOT_WRITE | Knob::NO_UNDO | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    PyScript_knob(f, kExportScript, "exportButton", "Create");
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tooltip(f, "Bake out new nodes for the selected export option.");
    Obsolete_knob(f, "alphaFeather", "");
    Obsolete_knob(f, "enableDepthGrading", "");
}

bool MainKnobManager::knobChanged(Knob* k)
{
    if (k == Knob::showPanel) {
        panelOpened();
        return true;
    }
    const std::string name = k ? k->name() : std::string();
    if (name == "inputProjectionType") {
        owner_->cameraSelection().updateTables();
        return true;
    }
    if (name == "addAllStitchKeys") {
        keyAll();
        return true;
    }
    if (name == "deleteAllStitchKeys") {
        deleteAll();
        return true;
    }
    return false;
}

Knob* MainKnobManager::keysKnob() const { return owner_->knob("stitchKeys"); }

// Rounds down also below zero: frame -0.5 becomes -1, where a plain cast would give 0.
int MainKnobManager::uiFrame() const { return static_cast<int>(std::floor(owner_->uiContext().frame())); }

void MainKnobManager::setKey(int frame)
{
    // set_value_at animates the knob; set_animated would also key the UI frame.
    if (Knob* k = keysKnob())
        k->set_value_at(frame, frame);
}

void MainKnobManager::getKeyFrames(void*, std::set<float>& frames)
{
    // The set is cleared first, so a missing knob reports no keys.
    frames.clear();
    if (Knob* k = keysKnob())
        for (int i = 0, n = k->getKeyCount(); i < n; ++i)
            frames.insert(static_cast<float>(k->getKeyTime(i)));
}

void MainKnobManager::keyFrameAction(void*, int action)
{
    // A key set from the list goes exactly where the user stands, even outside the input's range;
    // only panelOpened asks for clamping.
    if (action == ADD_KEY)
        addKeyAtCurrentFrame(false);
    else if (action == DELETE_KEY)
        deleteKeyAtCurrentFrame();
}

bool MainKnobManager::isKey(int t) const
{
    const Knob* k = keysKnob();
    return k && k->isKeyAt(t);
}

int MainKnobManager::previousKey(int t) const
{
    const Knob* k = keysKnob();
    if (!k)
        return t + 1;
    if (k->isKeyAt(t))
        return t;
    // t + 1 lies after t, so a caller can tell "no key before" by the result being greater than t.
    // The loop relies on keys in rising time order: with keys 10 and 40, t = 20 stops at 40 and
    // gives 10.
    int found = t + 1;
    for (int i = 0, n = k->getKeyCount(); i < n; ++i) {
        const int key = static_cast<int>(k->getKeyTime(i));
        if (key > t)
            break;
        found = key;
    }
    return found;
}

int MainKnobManager::nextKey(int t) const
{
    const Knob* k = keysKnob();
    if (!k)
        return t - 1;
    if (k->isKeyAt(t))
        return t;
    // The mirror of previousKey, walking from the last key down: with keys 10 and 40, t = 20 gives
    // 40, and t = 50 gives 49, less than t, for none.
    int found = t - 1;
    for (int i = k->getKeyCount() - 1; i >= 0; --i) {
        const int key = static_cast<int>(k->getKeyTime(i));
        if (key < t)
            break;
        found = key;
    }
    return found;
}

std::pair<int, int> MainKnobManager::inputFrameRange() const
{
    bool any = false;
    int first = 0, last = 0;
    for (int k = 0, n = owner_->splitInputs(); k < n; ++k) {
        auto* in = dynamic_cast<Norv::Image::Iop*>(owner_->input(0, k));
        if (!in)
            continue;
        // Each input is validated before its first and last frame are read.
        in->validate(true);
        // Keeps the range that all inputs share: 1 to 100 and 10 to 120 give 10 to 100. Without a
        // usable input the answer is 1 to 1.
        first = any ? std::max(first, in->first_frame()) : in->first_frame();
        last = any ? std::min(last, in->last_frame()) : in->last_frame();
        any = true;
    }
    return any ? std::make_pair(first, last) : std::make_pair(1, 1);
}

int MainKnobManager::frameForSubInput(int t, int s) const
{
    if (s <= 0)
        return t;
    // Without keys, previousKey gives t + 1 and nextKey t - 1, so b is t and the span, -1, becomes
    // 0: sub-inputs 0, 1 and 2 all read t. On a key the same happens with a span of 0.
    const int p = previousKey(t), n = nextKey(t);
    const int b = std::min(p, t);
    // Before the first key the span runs from t itself, so that sub-input 2
    // reads the next key, which the engine analyses there.
    const int span = p > t ? n - t : n - p;
    const int d = span > 0 ? span : 0;
    if (s == 1)
        return b;
    if (s == 2)
        return b + d;
    // Sub-inputs from 3 on come in fours, one step further from the keys each time, which matches
    // cameraStride. With keys 10 and 40 and t = 20, sub-inputs 3 to 6 read 9, 39, 11 and 41, and 7
    // to 10 read 8, 38, 12 and 42.
    const int k = (s - 3) / 4, side = (s - 3) % 4;
    switch (side) {
    case 0:
        return b - (k + 1);
    case 1:
        return b + d - (k + 1);
    case 2:
        return b + (k + 1);
    default:
        return b + d + (k + 1);
    }
}

bool MainKnobManager::latLongInputSelected() const
{
    // Asks the knob for its current value, for use while the user is editing; the stored
    // projection serves only when the knob is missing.
    const Knob* k = owner_->knob("inputProjectionType");
    return k ? k->get_value() != 0.0 : isLatLongInput();
}

void MainKnobManager::append(Norv::Image::Hash& h) const
{
    h.append(inputProjectionType_);
    h.append(convergenceDepth_);
    h.append(outputFormat_.format ? outputFormat_.format->width() : 0);
    h.append(outputFormat_.format ? outputFormat_.format->height() : 0);
    h.append(blendType_);
    h.append(resampleType_);
    // The terminating zero is hashed too, which marks where the text ends.
    h.append(keyingHash_.c_str(), keyingHash_.size() + 1);
}

void MainKnobManager::appendRendererHash(Norv::Image::Hash& h) const
{
    // Just the projection and the convergence depth; blend, filter, output size and keys enter
    // through append alone.
    h.append(inputProjectionType_);
    h.append(convergenceDepth_);
}

void MainKnobManager::keyAll()
{
    Knob* k = keysKnob();
    if (!k)
        return;
    // Old keys go first, so the result holds only the regular ones.
    k->clear_animated();
    const Knob* stepKnob = owner_->knob("keyStep");
    // A script may set any step; below 1 the loop would never end.
    const int step = std::max(1, stepKnob ? static_cast<int>(stepKnob->get_value()) : keyStep_);
    const std::pair<int, int> range = inputFrameRange();
    // Starts at the first shared frame: a range of 1 to 100 with step 30 gives keys at 1, 31, 61
    // and 91. Each key's value is its own frame number, as in setKey.
    for (long f = range.first; f < range.second; f += step)
        k->set_value_at(static_cast<double>(f), static_cast<double>(f));
    updateWarpKnobs();
    updateKeyingHash();
}

void MainKnobManager::deleteAll()
{
    if (Knob* k = keysKnob())
        k->clear_animated();
    updateWarpKnobs();
    updateKeyingHash();
}

void MainKnobManager::updateWarpKnobs()
{
    const Knob* k = keysKnob();
    const int n = k ? k->getKeyCount() : 0;
    Knob* warps = owner_->knob("enableWarps");
    if (warps)
        warps->enable(n > 0);
    // The vector settings need both a key and the warp switch on, while the switch itself needs
    // only a key.
    owner_->vectorKnobs().enableKnobs(n > 0 && warps && warps->get_value() != 0.0);
}

void MainKnobManager::updateKeyingHash()
{
    // Keys at 10 and 40 give "10_40_". The separator keeps different sets apart, such as 1 and 12
    // from 11 and 2.
    std::string text;
    if (const Knob* k = keysKnob())
        for (int i = 0, n = k->getKeyCount(); i < n; ++i)
            text += std::to_string(static_cast<int>(k->getKeyTime(i))) + "_";
    // The member is set at once for readers of keyingHash(), and the knob gets the same text so
    // that the next store does not bring back the old one.
    keyingHash_ = text;
    if (Knob* h = owner_->knob("keyingHash")) {
        h->from_script(text.c_str());
        h->changed();
    }
}

void MainKnobManager::addKeyAtCurrentFrame(bool clamp)
{
    int t = uiFrame();
    if (clamp) {
        const std::pair<int, int> range = inputFrameRange();
        // With a range of 10 to 100, frame 3 becomes 10 and frame 150 becomes 100.
        t = t <= range.first ? range.first : std::min(t, range.second);
    }
    setKey(t);
    updateWarpKnobs();
    updateKeyingHash();
}

void MainKnobManager::deleteKeyAtCurrentFrame()
{
    if (Knob* k = keysKnob())
        k->deleteKeyAt(uiFrame());
    updateWarpKnobs();
    updateKeyingHash();
}

void MainKnobManager::panelOpened()
{
    // Lat-long input takes its camera count from the input manager, so the tables are rebuilt at
    // each opening of the panel.
    if (latLongInputSelected())
        owner_->cameraSelection().updateTables();
    updateWarpKnobs();
    const Knob* initialised = owner_->knob("keyingInitialised");
    // The knob decides when it exists; the stored member stands in only without it.
    if ((initialised && initialised->get_value() != 0.0) || (!initialised && keyingInitialised_))
        return;
    // The first opening gives the node one key, moved into the input's range, so that the warp
    // switch becomes available. Both copies of the flag are then set, as the test above may read
    // either.
    addKeyAtCurrentFrame(true);
    keyingInitialised_ = true;
    if (Knob* k = owner_->knob("keyingInitialised"))
        k->set_value(1.0);
}

} // namespace Research
} // namespace Quennel
