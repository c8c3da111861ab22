/*
 * Keeps two sets of data in the owner's knobs: the analysis keys, which mark the frames to match,
 * and the colour gains, which are keyed per view. The keys live in the hidden analysisKeyframe
 * knob; the visible key control holds none of its own and reads and edits them through
 * getKeyFrames() and keyFrameAction(). Results enter through storeGains(), which keys the gains
 * and then raises the hasGains flag, and are read back with gainsAt(). resetGains() undoes that,
 * and keying or deleting all keys calls it too, so gains do not outlive the keys they came from.
 * Panel events arrive in knobChanged().
 */
#include <ColourMatcher/ExposureCorrectionManager.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Op.h>

#include <Panorama/InputViewKnobs.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

namespace {

const char* const kMatchTypes[] = {"Exposure", "Exposure and Colour", nullptr};
// Knobs that are usable only while there are gains. enableOutputs() skips a name for which no knob
// is found.
const char* const kOutputKnobs[] = {"exportButton", "deleteGainCompensation", "globalExposure", "gainsOutput"};

// The analysis script of the "Analyse" button.
const char* const kAnalyseScript = "node = ambrel.thisNode()\n"
                                   "node['executeType'].setValue(0)\n"
                                   "ambrel.execute( node, node.firstFrame(), node.lastFrame() )";

} // namespace

// Gives null when there is no owner, so callers test the result. The reverse also holds: a knob
// that was found proves that owner_ is set, and several methods use owner_ on that basis.
Knob* ExposureCorrectionManager::knob(const char* name) const { return owner_ ? owner_->knob(name) : nullptr; }

// Writes view 0 and then each split view, since a split view keeps its own value and would
// otherwise still show the old one.
void ExposureCorrectionManager::setAllViews(Knob* k, double value) const
{
    if (!k)
        return;
    k->set_value(value, -1, 0);
    for (int v : k->splitViews())
        k->set_value(value, -1, v);
}

void ExposureCorrectionManager::clearKeysAllViews(Knob* k) const
{
    if (!k)
        return;
    k->clear_animated(-1, 0);
    for (int v : k->splitViews())
        k->clear_animated(-1, v);
}

void ExposureCorrectionManager::knobs(Norv::Image::Knob_Callback f)
{
    Norv::Image::Text_knob(f, "Keying");
    Norv::Image::Text_knob(f, " ", "");
    Knob* keys = Norv::Image::Int_knob(f, &analysisKeyframe_, "analysisKeyframe");
    Norv::Image::SetFlags(f, Knob::HOST_BIT_30 | Knob::HOST_BIT_22 | Knob::NO_RERENDER | Knob::INVISIBLE_FLAG);
    // The display knob shows the keys of the knob made just above, so it has to be created after
    // it.
    DelegateKeyFrameDisplayKnob* display = DelegateKeyFrameDisplay_knob(f, "delegateKeyFrames");
    if (display && keys)
        display->setDelegate(keys);
    Knob* list = Norv::Image::MetaKeyFrame_knob(f, "metaAnalysisKeyframe", "Match Keys");
    Norv::Image::SetFlags(f, Knob::HOST_BIT_30 | Knob::NO_RERENDER | Knob::DO_NOT_WRITE | Knob::NO_ANIMATION);
    Norv::Image::Tooltip(f, "The analysis keys. The input images are colour matched using the keyed frames.");
    // Makes this object the source of the key list: the control then calls getKeyFrames() to draw
    // the keys and keyFrameAction() to change them.
    if (list && list->keyFrames())
        list->keyFrames()->setDelegate(this);
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Int_knob(f, &analysisKeyStep_, "analysisKeyStep", "Step");
    Norv::Image::SetRange(f, 1, 100000);
    Norv::Image::SetFlags(f, Knob::EARLY_STORE | Knob::HOST_BIT_30 | Knob::NO_RERENDER | Knob::FORCE_RANGE);
    Norv::Image::Tooltip(f, "Set the number of frames between keys for 'Key All'");
    Norv::Image::Button(f, "addAllAnalysisKeys", "Key All");
    Norv::Image::Tooltip(f, "Add analysis keys starting at the first frame, separated by the specified 'Step'.");
    Norv::Image::Button(f, "deleteAllAnalysisKeys", "Delete All");
    Norv::Image::Tooltip(f, "Delete all analysis keys.");
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Text_knob(f, "Analysis");
    Norv::Image::Text_knob(f, " ", "");
    Norv::Image::Enumeration_knob(f, &matchType_, kMatchTypes, "matchType", "Match");
    Norv::Image::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::NO_UNDO | Knob::DO_NOT_WRITE);
    Norv::Image::Tooltip(f, "Select the type of matching required.");
    Norv::Image::PyScript_knob(f, kAnalyseScript, "solveGainCompensation", "Analyse");
    Norv::Image::SetFlags(f, Knob::HOST_BIT_27 | Knob::KNOB_CHANGED_ALWAYS);
    Norv::Image::Tooltip(f, "Perform exposure correction on all cameras.");
    Norv::Image::Button(f, "deleteGainCompensation", "Reset");
    Norv::Image::SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Norv::Image::Tooltip(f, "Reset the computed exposure correction");
    Norv::Image::Text_knob(f, "Output");
    Norv::Image::Color_knob(f, gains_, "gainsOutput", "Gains");
    Norv::Image::SetRange(f, 0, 4);
    Norv::Image::SetFlags(f, Knob::NO_HANDLES);
    Norv::Image::Tooltip(f, "The calculated gains for exposure correction.");
    Norv::Image::Float_knob(f, &globalExposure_, "globalExposure", "Exposure");
    Norv::Image::SetRange(f, -12, 12);
    Norv::Image::SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Norv::Image::Tooltip(f, "The global exposure correction for all cameras.");
    // Invisible, but it drives the panel: when storeGains() or resetGains() sets it, the change
    // reaches the hasGains branch of knobChanged(), which enables or disables the output knobs.
    Norv::Image::Bool_knob(f, &hasGains_, "hasGains", Norv::Image::INVISIBLE);
    Norv::Image::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::HOST_BIT_33 | Knob::KNOB_CHANGED_ALWAYS);
}

bool ExposureCorrectionManager::knobChanged(Knob* k)
{
    // An opened panel gets a first analysis key if there is none, and its output knobs are brought
    // in line with the stored flag.
    if (k == Knob::showPanel) {
        Knob* keys = knob("analysisKeyframe");
        if (keys && !keys->isAnimated())
            ensureAnalysisKey();
        enableOutputs(hasGains_);
    } else if (!k) {
        // A null knob has to be caught here because the branches below call k->name().
        return true;
    } else if (k->name() == "addAllAnalysisKeys") {
        // No separate reset is needed on this path, as keyAll() starts with one.
        keyAll();
    } else if (k->name() == "deleteAllAnalysisKeys") {
        clearKeysAllViews(knob("analysisKeyframe"));
        resetGains();
    } else if (k->name() == "deleteGainCompensation") {
        resetGains();
    } else if (k->name() == "hasGains") {
        // The flag may stay up only while gainsOutput has animation. If it is raised without any,
        // it is set back to 0; that write re-enters this branch, finds 0 and stops. The value is
        // read again afterwards, so the outputs end up disabled.
        Knob* gains = knob("gainsOutput");
        // Only changed values: the change comes back here.
        if (gains && !gains->isAnimated() && k->get_value_at(0.0, 0, 0) != 0.0) {
            hasGains_ = false;
            setAllViews(k, 0.0);
        }
        enableOutputs(k->get_value_at(0.0, 0, 0) != 0.0);
    } else if (k->name() == "gainsOutput") {
        if (owner_)
            owner_->asapUpdate();
    }
    return true;
}

void ExposureCorrectionManager::resetGains()
{
    // Results kept by the owner would otherwise be written back by the next
    // analysis and undo this reset.
    if (onReset_)
        onReset_();
    hasGains_ = false;
    setAllViews(knob("hasGains"), 0.0);
    if (Knob* gains = knob("gainsOutput")) {
        // Removes what storeGains() added: first the keys in all views, then the splits
        // themselves. Without the second step hasGainsForView() would go on reporting gains.
        clearKeysAllViews(gains);
        for (int v : gains->splitViews())
            gains->unsplitView(v);
        gains->changed();
    }
    enableOutputs(false);
}

// Stores one result as three keys, one per colour component, on the view's own curve. For example,
// gains 0.9, 1 and 1.1 for view 2 at frame 10 become keys at frame 10 in components 0, 1 and 2 of
// view 2.
void ExposureCorrectionManager::storeGains(float r, float g, float b, int view, double frame)
{
    hasGains_ = true;
    Knob* gains = knob("gainsOutput");
    if (gains) {
        // The view must be split before the keys are set, so that they do not land on values
        // shared with other views.
        gains->splitView(view);
        const float values[3] = {r, g, b};
        for (int c = 0; c < 3; ++c)
            gains->set_value_at(values[c], frame, c, view);
    }
    // After the keys: the flag's change handler drops it while gainsOutput
    // has no animation.
    setAllViews(knob("hasGains"), 1.0);
}

// Evaluates the knob at the given frame and view; the gains_ member serves only when the knob
// cannot be found.
std::array<float, 3> ExposureCorrectionManager::gainsAt(int view, double frame) const
{
    Knob* gains = knob("gainsOutput");
    if (!gains)
        return {gains_[0], gains_[1], gains_[2]};
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[static_cast<std::size_t>(c)] = static_cast<float>(gains->get_value_at(frame, view, c));
    return out;
}

// Takes a split view as the sign of stored gains, because storeGains() splits each view it writes.
// It does not look for keys.
bool ExposureCorrectionManager::hasGainsForView(int view) const
{
    Knob* gains = knob("gainsOutput");
    return gains && gains->isSplit(view);
}

float ExposureCorrectionManager::globalExposure() const
{
    Knob* k = knob("globalExposure");
    // A non-null knob implies an owner, so owner_ needs no test of its own here.
    return k ? static_cast<float>(k->get_value_at(owner_->outputContext())) : globalExposure_;
}

void ExposureCorrectionManager::enableOutputs(bool on)
{
    for (const char* name : kOutputKnobs)
        if (Knob* k = knob(name))
            k->enable(on);
}

// Intersects the frame ranges of the image inputs: 1 to 100 and 20 to 150 give 20 to 100. Inputs
// that are empty or not an Iop are passed over, and with none left the result is 1 to 1. Inputs
// that share no frame give a first frame above the last, for which keyAll() sets no keys.
std::pair<int, int> ExposureCorrectionManager::inputFrameRange() const
{
    int first = INT_MIN, last = INT_MAX;
    bool any = false;
    for (int i = 0; owner_ && i < owner_->inputs(); ++i) {
        auto* in = dynamic_cast<Norv::Image::Iop*>(owner_->input(i));
        if (!in)
            continue;
        // Validation comes first so that the frame range read below is up to date.
        in->validate(true);
        first = std::max(first, in->first_frame());
        last = std::min(last, in->last_frame());
        any = true;
    }
    return any ? std::make_pair(first, last) : std::make_pair(1, 1);
}

// Adds one key at the current frame, clamped to the input range, and leaves existing animation
// alone. With a range of 20 to 100, frame 10 gives a key at 20, frame 50 at 50 and frame 130 at
// 100. A key's value equals its time, here and wherever else keys are set.
void ExposureCorrectionManager::ensureAnalysisKey()
{
    Knob* keys = knob("analysisKeyframe");
    if (!keys || keys->isAnimated())
        return;
    const auto range = inputFrameRange();
    const double now = owner_->outputContext().frame();
    const double t = now > range.first ? std::min(now, static_cast<double>(range.second)) : range.first;
    keys->set_value_at(t, t, -1, 0);
}

// Replaces all keys with evenly spaced ones. A range of 1 to 10 with step 4 gives keys at 1, 5 and
// 9. The step is cut to a whole number, so 2.9 counts as 2.
void ExposureCorrectionManager::keyAll()
{
    resetGains();
    Knob* keys = knob("analysisKeyframe");
    if (!keys)
        return;
    Knob* stepKnob = knob("analysisKeyStep");
    const double stepValue = stepKnob ? stepKnob->get_value_at(owner_->outputContext()) : analysisKeyStep_;
    // A step below 1 would never advance.
    const int step = std::max(1, static_cast<int>(std::trunc(stepValue)));
    clearKeysAllViews(keys);
    const auto range = inputFrameRange();
    for (int f = range.first; f < range.second; f += step)
        keys->set_value_at(f, f, -1, 0);
}

// Drops the gains even when there is no key to delete. The result tells whether keys were cleared,
// judged by component 0 of view 0.
bool ExposureCorrectionManager::deleteAllKeys()
{
    resetGains();
    Knob* keys = knob("analysisKeyframe");
    if (!keys || keys->getKeyCount(0, 0) == 0)
        return false;
    clearKeysAllViews(keys);
    return true;
}

// Collects the key times of every component in view 0 and the split views. The set merges
// duplicates, so a key at frame 10 in two views is listed once. Without the knob the list comes
// back empty.
void ExposureCorrectionManager::getKeyFrames(void*, std::set<float>& frames)
{
    frames.clear();
    Knob* keys = knob("analysisKeyframe");
    if (!keys)
        return;
    std::vector<int> views = keys->splitViews();
    views.insert(views.begin(), 0);
    for (int v : views)
        for (int c = 0; c < keys->num_components(); ++c)
            for (int i = 0; i < keys->getKeyCount(c, v); ++i)
                frames.insert(static_cast<float>(keys->getKeyTime(i, c, v)));
}

// Acts at the frame shown in the user interface, not at the output context's frame. Actions other
// than add and delete are ignored.
void ExposureCorrectionManager::keyFrameAction(void*, int action)
{
    Knob* keys = knob("analysisKeyframe");
    if (!keys || !owner_)
        return;
    const double t = owner_->uiContext().frame();
    if (action == ADD_KEY) {
        keys->set_value_at(t, t, -1, 0);
    } else if (action == DELETE_KEY) {
        keys->deleteKeyAt(t, -1, 0);
        // getKeyFrames() lists the keys of all views together, so a key left in a split view would
        // still appear after the delete.
        for (int v : keys->splitViews())
            keys->deleteKeyAt(t, -1, v);
    }
}

} // namespace Research
} // namespace Quennel
