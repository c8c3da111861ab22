// The analysis keys and settings, the match pass and the rig actions.

#include <CameraSolver/AnalysisManager.h>

#include <CameraSolver/CameraRigKnob.h>
#include <CameraSolver/CameraRigManager.h>
#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/ControlPointsKnob.h>

#include <Panorama/InputViewKnobs.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <cmath>

namespace Quennel {
namespace Research {

namespace {

using Norv::Image::Knob;

// The position in the list is the knob's value, and solve() casts it straight to
// FocalLengthTypeEnum: "Optimize Single" arrives there as 2. Reordering or inserting items would
// change what a stored value means. The nullptr ends the list.
const char* const kFocalLengthItems[] = {"Known Focal Length", "Optimize per Camera", "Optimize Single", nullptr};
// This list has one more entry than the focal length list, so "Optimize Single" is 3 here and 2
// there; the two values can't be swapped for one another.
const char* const kLensDistortionItems[] = {"No Lens Distortion", "Known Distortion", "Optimize per Camera",
                                            "Optimize Single", nullptr};
// Besides being cast to SolveTypeEnum, index 1 (Spherical) is compared as a plain number in
// solve(), so the order matters in two places.
const char* const kLayoutItems[] = {"Nodal Layout", "Spherical Layout", nullptr};
// matchFrame() casts the index to MatchTypeEnum.
const char* const kMatchItems[] = {"Input", "Rectified", "Spherical", nullptr};

// confirmDeleteMatches() picks among these three: this one when there are matches but no solve,
// whether or not the last key is going.
const char* const kAskMatchesOnly = "Proceeding will delete existing camera matches. Are you sure?";
const char* const kAskLastKey = "Proceeding will delete all camera matches and reset the solve. Are you sure?";
const char* const kAskSolveStale =
    "Proceeding will delete existing camera matches and the solve will need to be updated. Are you sure?";

// One undo step of a knob for the guard's lifetime, closed on every way out.
class UndoStep {
public:
    // A null knob is accepted and makes both ends of the guard do nothing.
    explicit UndoStep(Knob* k) : knob_(k)
    {
        if (knob_)
            knob_->add_to_undo();
    }
    ~UndoStep()
    {
        if (knob_)
            knob_->stop_add_to_undo();
    }
    // A copy would close the same undo step a second time.
    UndoStep(const UndoStep&) = delete;
    UndoStep& operator=(const UndoStep&) = delete;

private:
    Knob* knob_;
};

} // namespace

// The manager reaches the matcher and the solver through this table and tests an entry for null
// before calling it. With an entry left empty, solve() returns false and matchFrame() does no
// matching or leaves out the colours.
SolverFunctions SolverFunctions::library()
{
    SolverFunctions f;
    f.trackFeatures = &TrackFeatures;
    f.setTrackColours = &SetTrackColours;
    f.solveRig = &SolveRig;
    f.solveAnimatedRig = &SolveAnimatedRig;
    return f;
}

// The pass keeps no state of its own here. What passes from one stage to the next lives in the
// manager's knobs: the flags, the analysis keys and the matches in "controlPoints".
void MatchPassExecutable::beginExecution() { manager_.beginMatchPass(); }
void MatchPassExecutable::executeFrame() { manager_.matchFrame(); }
void MatchPassExecutable::endExecution() { manager_.endMatchPass(); }
bool MatchPassExecutable::skipFrame(const Norv::Image::OutputContext& ctx) { return manager_.skipMatchFrame(ctx); }

// The set is static because the caller gets a reference to it, which has to outlive the call.
const std::set<int>& MatchPassExecutable::executeViews() const
{
    static const std::set<int> mainView{1};
    return mainView;
}

// matchPass_ receives a reference to this manager while the manager is still being constructed, so
// it must not call back into it from its own constructor.
AnalysisManager::AnalysisManager(CameraSolverPlugin* owner) : owner_(owner), matchPass_(owner, *this) {}

// The result can be null, and callers check it before use or go through the three helpers below,
// which do.
Knob* AnalysisManager::knob(const char* name) const { return owner_->knob(name); }

// Settings are read from the knob at the moment of use. solve() and matchFrame() pass the stored
// member as the second argument, so a missing knob yields the member's value instead of 0.
double AnalysisManager::knobValue(const char* name, double otherwise) const
{
    const Knob* k = knob(name);
    return k ? k->get_value(0) : otherwise;
}

// A missing knob is passed over silently, so callers can set flags without testing for them first.
void AnalysisManager::setKnobValue(const char* name, double value) const
{
    if (Knob* k = knob(name))
        k->set_value(value);
}

void AnalysisManager::enableKnob(const char* name, bool on) const
{
    if (Knob* k = knob(name))
        k->enable(on);
}

void AnalysisManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Text_knob(f, "Keying", nullptr);
    // The keys of this hidden knob are the list of analysis frames. A key at frame 12 also holds
    // the value 12, but the code here goes by the key times, through getKeyTime() and isKeyAt(),
    // and not by the values.
    Knob* keys = Int_knob(f, &analysisKeyframe_, "analysisKeyframe");
    SetFlags(f, Knob::INVISIBLE_FLAG | Knob::HOST_BIT_30);
    DelegateKeyFrameDisplayKnob* display = DelegateKeyFrameDisplay_knob(f, "delegateKeyFrames");
    if (display && keys)
        display->setDelegate(keys);
    // The visible key list has no data of its own: it asks this manager through getKeyFrames() and
    // sends edits to keyFrameAction(). That is why it isn't written to the script; the hidden knob
    // above holds the keys.
    Knob* list = MetaKeyFrame_knob(f, "metaAnalysisKeys", "Analysis Keys");
    SetFlags(f, Knob::NO_ANIMATION | Knob::DO_NOT_WRITE | Knob::NO_RERENDER | Knob::HOST_BIT_30);
    Tooltip(f, "The analysis keys. The input images are matched and solved using the keyed frames.");
    if (list && list->keyFrames())
        list->keyFrames()->setDelegate(this);
    Int_knob(f, &keyStep_, "keyStep", "Step");
    SetRange(f, 1, 100000);
    SetFlags(f, Knob::FORCE_RANGE | Knob::NO_RERENDER | Knob::HOST_BIT_30 | Knob::EARLY_STORE);
    Tooltip(f, "Set the number of frames between keys for 'Key All'");
    Button(f, "addAllAnalysisKeys", "Key All");
    Tooltip(f, "Add analysis keys starting at the first frame, separated by the specified 'Step'.");
    Button(f, "deleteAllAnalysisKeys", "Delete All");
    Tooltip(f, "Delete all analysis keys.");
    Text_knob(f, " ", "");
    Text_knob(f, "Analysis", nullptr);
    Enumeration_knob(f, &focalLengthType_, kFocalLengthItems, "focalLengthType", "Focal Length");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Set the focal length type. <p>Use 'Known' to fix the existing focal length in the solve. Optimize "
               "'per Camera' to update the focal length for each camera. Optimize 'Single' to calculate a single "
               "focal length for all cameras.");
    Text_knob(f, " ", "");
    Enumeration_knob(f, &lensDistortionType_, kLensDistortionItems, "lensDistortionType", "Lens Distortion");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Select the lens distortion calculation for the camera solve. <p>Use 'No Lens Distortion' if the "
               "source footage has already been corrected to remove distortion. Use 'Known' to fix the existing "
               "lens distortion in the solve. Optimize 'per Camera' to refine the lens distortion for each camera. "
               "Optimize 'Single' to calculate a single lens model for all cameras.");
    Text_knob(f, " ", "");
    Enumeration_knob(f, &layoutType_, kLayoutItems, "layoutType", "Camera Layout");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Set the camera positions for the solve. <p>Use 'Nodal' to place cameras at a single nodal point. "
               "Use 'Spherical' to position cameras on a sphere. <p>Convergence changes are only supported where "
               "there is parallax between cameras, 'converge' will have no effect with a 'Nodal' solve as there "
               "is no separation between the camera positions.");
    Text_knob(f, " ", "");
    PyScript_knob(f, matchScript(), "matchCameras", "Match");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Tooltip(f, "Analyse the keys to calculate matches between the input images.");
    PyScript_knob(f, solveScript(), "solveCameras", "Solve");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Tooltip(f, "Calculate the position, orientation and lens distortion for the cameras in the rig based on the "
               "image matches. The solve starts from the default definition for the cameras in the rig.");
    PyScript_knob(f, refineScript(), "refineCameras", "Refine");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Tooltip(f, "Refine the current camera configuration in the rig based on the image matches. Try adjusting the "
               "analysis options then refining the solve to reduce the errors for matches.");
    PyScript_knob(f, rejectScript(), "rejectMatches", "Reject");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Tooltip(f, "Delete image matches shown in red where the error for the solved point is greater than the "
               "'Error Threshold'. Try reducing the error threshold after refining the solve, then reject outlier "
               "matches and refine again.");
    PyScript_knob(f, resetScript(), "resetCameras", "Reset");
    SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    Tooltip(f, "Reset the cameras in the rig to the default configuration.");
    Text_knob(f, " ", "");
    // Written by updateSolveError() and clearSolveError(), never by the user. After an animated
    // solve it carries a curve with one value per analysis key that has matches; otherwise it is a
    // single number.
    Float_knob(f, &solveRMSError_, "solveRMSError", "Solve Error");
    ClearFlags(f, Knob::SLIDER);
    SetFlags(f, Knob::NO_RERENDER | Knob::READ_ONLY | Knob::NO_CURVE_EDITOR | Knob::HOST_BIT_33 |
                    Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Tooltip(f, "RMS error in pixels for the solve. Use this to review the overall error for feature matches across "
               "all camera links.");
    Float_knob(f, &maxRMSEThreshold_, "maxRMSEThreshold", "Error Threshold");
    SetRange(f, 0, 10);
    SetFlags(f, Knob::LOG_SLIDER | Knob::FORCE_RANGE | Knob::NO_ANIMATION | Knob::NO_RERENDER);
    Tooltip(f, "The maximum rms pixel error for image matches. Matches with an error greater than the threshold are "
               "marked in red. Use the error threshold to review the quality of the solve.");
    Text_knob(f, " ", "");
    // Set while a pass runs, between beginMatchPass() and endMatchPass(). It is not written to the
    // script, so a script saved during a pass doesn't open again as still analysing.
    Bool_knob(f, &isAnalysing_, "isAnalysing", INVISIBLE);
    SetFlags(f, Knob::DO_NOT_WRITE | Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    // Unlike isAnalysing, this flag and isSolved may be written with the script, and showPanel
    // restores the button states from them. Both stay out of node presets, because they describe
    // this node's own matches and rig.
    Bool_knob(f, &isMatched_, "isMatched", INVISIBLE);
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    Bool_knob(f, &isSolved_, "isSolved", INVISIBLE);
    SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    // knobChanged() answers to these hidden buttons, not to the visible Solve, Refine, Reject and
    // Reset, which run scripts. They are also the ones enabled and disabled as the flags change,
    // so a name changed here must be changed in knobChanged() and in the enableKnob() calls too.
    for (const char* name : {"doSolveCameras", "doRefineCameras", "doRejectMatches", "doResetCameras"}) {
        Button(f, name, INVISIBLE);
        SetFlags(f, Knob::KNOB_CHANGED_ALWAYS);
    }
    Obsolete_knob(f, "fixedKeyframes", nullptr);
}

void AnalysisManager::settingsKnobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Text_knob(f, "Matching", nullptr);
    // Changing a setting in this group leaves existing matches and the current rig alone; the next
    // Match or Solve reads it.
    Enumeration_knob(f, &matchType_, kMatchItems, "matchType", "Match");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Set the matching method.<p>Select 'Input' to analyse matches between the input images. Use "
               "'Rectified' to remove distortion before matching the images. Use 'Spherical' to match the images in "
               "the output lat-long map.");
    Text_knob(f, " ", "");
    Bool_knob(f, &matchOverlap_, "matchOverlap", "Match in overlap region");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Restrict matching to the overlap regions defined by the rig preset.");
    Text_knob(f, " ", "");
    Text_knob(f, "Solving", nullptr);
    // Read in two places: solve() chooses the solver function by it, and updateSolveError()
    // decides by it between an error per key and one overall value.
    Bool_knob(f, &animatedSolve_, "animatedSolve", "Solve for animated cameras");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Calculate an animated camera solve. This optimizes the cameras separately at each analysis key. "
               "Switch this off to solve for a static camera configuration.");
    Text_knob(f, " ", "");
    Bool_knob(f, &correctHorizontalRing_, "correctHorizontalRing", "Align horizontal camera ring");
    SetFlags(f, Knob::NO_RERENDER);
    Tooltip(f, "Automatically correct the orientation of rigs with a ring of cameras to align the cameras "
               "horizontally.");
    Text_knob(f, " ", "");
    Obsolete_knob(f, "initRotation", nullptr);
    Obsolete_knob(f, "initPosition", nullptr);
}

// Returns true when the knob was one of this manager's and has been dealt with, and false so that
// the caller can offer it elsewhere.
bool AnalysisManager::knobChanged(Knob* k)
{
    if (!k || k == Knob::inputChange)
        return false;
    // Whether a button is enabled is not stored, so opening the panel works it out again from the
    // two flags. This is also where a node without analysis keys gets its first one.
    if (k == Knob::showPanel) {
        const bool matched = knobValue("isMatched") != 0.0;
        const bool solved = knobValue("isSolved") != 0.0;
        enableKnob("doSolveCameras", matched);
        enableKnob("doRefineCameras", matched);
        enableKnob("doResetCameras", solved);
        enableKnob("doRejectMatches", solved);
        ensureAnalysisKey();
        // An error of exactly 0 on a solved node is taken as not yet computed, and is worked out
        // again from the stored matches. The camera count is held at 0 or above before the cast,
        // since -1 would turn into a huge unsigned number.
        if (solved && knobValue("solveRMSError") == 0.0)
            updateSolveError(static_cast<std::size_t>(std::max(0, owner_->getCameraRigManager().getNumberCameras())));
        return true;
    }
    const std::string& name = k->name();
    // The buttons follow the flag itself, so they stay right when a script sets it.
    if (name == "isMatched") {
        const bool on = k->get_value(0) != 0.0;
        enableKnob("doSolveCameras", on);
        enableKnob("doRefineCameras", on);
        return true;
    }
    if (name == "isSolved") {
        const bool on = k->get_value(0) != 0.0;
        enableKnob("doResetCameras", on);
        enableKnob("doRejectMatches", on);
        return true;
    }
    if (name == "addAllAnalysisKeys") {
        addAnalysisKeysByStep();
        return true;
    }
    if (name == "deleteAllAnalysisKeys") {
        removeAllAnalysisKeys();
        return true;
    }
    // The result is not looked at: a false return means a missing knob or solver function, while a
    // failed solve throws and passes through here to the host.
    if (name == "doSolveCameras") {
        solveFromDefault();
        return true;
    }
    if (name == "doRefineCameras") {
        refineFromCurrent();
        return true;
    }
    if (name == "doResetCameras") {
        resetToDefault();
        return true;
    }
    if (name == "doRejectMatches") {
        rejectByThreshold();
        return true;
    }
    return false;
}

// The set is emptied first, so a missing knob gives an empty key list and not the caller's old
// one.
void AnalysisManager::getKeyFrames(void*, std::set<float>& frames)
{
    frames.clear();
    const Knob* keys = knob("analysisKeyframe");
    if (!keys)
        return;
    for (int i = 0, n = keys->getKeyCount(); i < n; ++i)
        frames.insert(static_cast<float>(keys->getKeyTime(i)));
}

// Action 0 adds a key and 1 removes one; other values are ignored. The frame comes from the
// interface's context, the one the user is looking at, whereas ensureAnalysisKey() uses the node's
// output context.
void AnalysisManager::keyFrameAction(void*, int action)
{
    const double frame = owner_->uiContext().frame();
    if (action == 0)
        addAnalysisKey(frame);
    else if (action == 1)
        removeAnalysisKey(static_cast<int>(frame));
}

// Guarantees at least one analysis key without disturbing keys that exist: an animated knob is
// left as it is.
void AnalysisManager::ensureAnalysisKey()
{
    Knob* keys = knob("analysisKeyframe");
    if (!keys || keys->is_animated())
        return;
    // lo and hi narrow to the frames the image inputs have in common. The first usable input sets
    // the range and later ones shrink it: 1-100 and 20-80 give 20-80. With no image input the
    // range stays 1-1.
    bool any = false;
    int lo = 1, hi = 1;
    for (int i = 0, n = owner_->inputs(); i < n; ++i) {
        auto* in = dynamic_cast<Norv::Image::Iop*>(owner_->input(i));
        if (!in)
            continue;
        // The frame range is read after validating, as an input's range is not settled before
        // that.
        in->validate(true);
        if (!any) {
            lo = in->first_frame();
            hi = in->last_frame();
            any = true;
            continue;
        }
        lo = std::max(lo, in->first_frame());
        hi = std::min(hi, in->last_frame());
    }
    const double t = owner_->outputContext().frame();
    // The current frame is clamped into the common range. With 20-80, frame 5 gives 20, frame 50
    // stays 50 and frame 150 gives 80.
    const double frame = t > lo ? std::min(t, static_cast<double>(hi)) : lo;
    addAnalysisKey(frame);
}

// The first argument is the value and the second the time, so the key's value equals its frame.
// Adding a key where one exists just sets the same value again.
void AnalysisManager::addAnalysisKey(double frame)
{
    Knob* keys = knob("analysisKeyframe");
    if (!keys)
        return;
    // A key makes the knob animated (this host has no animated knob without keys).
    keys->set_value_at(frame, frame);
}

// Replaces the existing keys. The end is exclusive: frames 1 to 100 with a step of 25 give keys at
// 1, 26, 51 and 76, and the last frame is not keyed by this loop.
void AnalysisManager::addAnalysisKeysByStep()
{
    Knob* keys = knob("analysisKeyframe");
    if (!keys)
        return;
    // The knob's range starts at 1; a script can set less, and the loop must end.
    const int step = std::max(1, static_cast<int>(knobValue("keyStep", 1)));
    keys->clear_animated();
    // The node is validated before its own frame range is read on the next line.
    owner_->validate(false);
    const int first = owner_->first_frame(), last = owner_->last_frame();
    for (long f = first; f < last; f += step)
        keys->set_value_at(static_cast<double>(f), static_cast<double>(f));
}

// Returns true when the deletion may go ahead. Without matches there is nothing to lose, so no
// question is asked. Callers must ask before changing anything, so that a refusal leaves the keys,
// matches and solve as they were.
bool AnalysisManager::confirmDeleteMatches(bool lastKey)
{
    if (knobValue("isMatched") == 0.0)
        return true;
    const char* question = knobValue("isSolved") == 0.0 ? kAskMatchesOnly : (lastKey ? kAskLastKey : kAskSolveStale);
    return owner_->message_f('?', "%s", question) != 0;
}

// Deletes the key together with the matches found at its frame, so that no matches stay behind for
// a frame that is no longer analysed. Returns false when there is no such key or the user
// declines.
bool AnalysisManager::removeAnalysisKey(int frame)
{
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    Knob* keys = knob("analysisKeyframe");
    if (!points || !keys || !keys->isKeyAt(frame))
        return false;
    // Taken before the deletion; afterwards the count would be one lower.
    const bool lastKey = keys->getKeyCount() == 1;
    if (!confirmDeleteMatches(lastKey))
        return false;
    points->deleteCameraTrack(frame);
    points->changed();
    keys->deleteKeyAt(frame);
    if (lastKey) {
        // ensureAnalysisKey() tests is_animated(), so the knob has to lose its animation here for
        // a fresh key to be added later. With no matches left, the matched flag and the solve go
        // too; while other keys remain, both are kept.
        keys->clear_animated();
        setKnobValue("isMatched", 0);
        enableKnob("doSolveCameras", false);
        enableKnob("doRefineCameras", false);
        resetToDefault();
    }
    return true;
}

// Same order as for a single key: ask, drop the matches, drop the keys, then reset the flags and
// the rig. Passing true selects the stronger question on a solved node.
bool AnalysisManager::removeAllAnalysisKeys()
{
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    Knob* keys = knob("analysisKeyframe");
    if (!points || !keys || keys->getKeyCount() == 0)
        return false;
    if (!confirmDeleteMatches(true))
        return false;
    points->clearCameraTracks();
    points->changed();
    keys->clear_animated();
    setKnobValue("isMatched", 0);
    enableKnob("doSolveCameras", false);
    enableKnob("doRefineCameras", false);
    resetToDefault();
    return true;
}

namespace {

// The total over all analysed frames. A frame that was matched without result still has a
// CameraTrack but adds 0, so counting the frames would not do.
std::size_t matchCount(const ControlPointsKnob& points)
{
    std::size_t n = 0;
    for (const CameraTrack* t : points.getCameraTracks())
        n += t->getTracks().size();
    return n;
}

} // namespace

bool AnalysisManager::solveFromDefault() { return solve(true); }

bool AnalysisManager::refineFromCurrent() { return solve(false); }

// Runs in three stages: gather the settings and copies of the matches, let the solver work on the
// copies, then check the result and store it. Knobs change only in the last stage. False means a
// missing knob or solver function; a failed solve throws.
bool AnalysisManager::solve(bool fromDefault)
{
    auto* rigKnob = dynamic_cast<CameraRigKnob*>(knob("cameraRig"));
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    if (!rigKnob || !points)
        return false;
    // Without a match the solver hands back the rig it started from, which then
    // passed for solved with an error of 0. Thrown, like a solver's own failure: nothing changes.
    if (matchCount(*points) == 0)
        throw std::runtime_error("there are no matches to solve from (Match found none, or they were removed)");
    CameraRigManager& rigs = owner_->getCameraRigManager();
    // Solve starts from the default rig and so forgets earlier results; Refine continues from the
    // current one.
    const CameraRigDefinition start = fromDefault ? rigs.getDefaultCameraRig(true) : rigs.getCameraRig(true);
    const int layout = static_cast<int>(knobValue("layoutType", layoutType_));
    const auto solveType = static_cast<SolveTypeEnum>(layout);
    const auto focalType =
        static_cast<FocalLengthTypeEnum>(static_cast<int>(knobValue("focalLengthType", focalLengthType_)));
    const auto lensType =
        static_cast<LensDistortionTypeEnum>(static_cast<int>(knobValue("lensDistortionType", lensDistortionType_)));
    const bool levelRing = knobValue("correctHorizontalRing", correctHorizontalRing_) != 0.0;
    const bool animated = knobValue("animatedSolve", animatedSolve_) != 0.0;
    const bool initialRotations = fromDefault;
    // True for Solve, and for Refine when the layout is Spherical but the starting rig is nodal.
    // Refining a rig whose cameras are already apart gives false.
    const bool rigShape = fromDefault || (layout == 1 && CameraRigManager::isNodalRig(start));
    const double diameter = static_cast<double>(start.getRigDiameter());

    // The solver works on copies: when it throws, the matches, the rig and the
    // flags stay as they were and the exception goes on to the host.
    std::vector<CameraTrack> tracks;
    for (const CameraTrack* t : points->getCameraTracks())
        tracks.push_back(*t);
    // The pointers are collected in a second loop, after the vector is complete: a push_back() can
    // move its elements and would leave earlier pointers dangling. For the same reason tracks must
    // not grow after this.
    std::vector<CameraTrack*> trackPointers;
    for (CameraTrack& t : tracks)
        trackPointers.push_back(&t);

    CameraRigDefinition solved;
    std::vector<int> frames;
    std::vector<CameraRigDefinition> keyedRigs;
    if (animated) {
        if (!solver_.solveAnimatedRig)
            return false;
        solver_.solveAnimatedRig(owner_, frames, keyedRigs, start, trackPointers, solveType, focalType, lensType,
                                 initialRotations, rigShape, levelRing, diameter);
        // A solver that stopped early may hand back lists of different lengths.
        const std::size_t n = std::min(frames.size(), keyedRigs.size());
        // Five frames with four rigs are cut to four of each, so that index i names a frame and
        // its rig in everything that follows.
        frames.resize(n);
        keyedRigs.resize(n);
    } else {
        if (!solver_.solveRig)
            return false;
        solver_.solveRig(owner_, solved, start, trackPointers, solveType, focalType, lensType, initialRotations,
                         rigShape, levelRing, diameter);
    }

    // Matches that tie no camera to another (eight false ones between two cameras) left
    // every camera where it was, no point triangulated, and passed for solved with an error of 0.
    std::size_t placed = 0;
    for (const CameraTrack& t : tracks)
        for (const FeatureTrack& f : t.getTracks())
            placed += f.getPoint().getIsValid() ? 1 : 0;
    if (placed == 0)
        throw std::runtime_error("the solve placed no camera: none of the " + std::to_string(matchCount(*points)) +
                                 " matches fits a rig (too few, or false); the rig is left as it was");
    // Done before the rigs are stored, so that the restored poses and the unsolved marks are what
    // the rig manager receives.
    markUnsolvedCameras(trackPointers, animated, start, solved, frames, keyedRigs);

    // Both steps stay open until the function returns, so the rig and the matches are each
    // recorded as one undoable change.
    UndoStep rigStep(rigKnob);
    UndoStep pointsStep(points);
    setKnobValue("isSolved", 1);
    enableKnob("doResetCameras", true);
    enableKnob("doRejectMatches", true);
    // The reset has to come before the new rig is stored; afterwards it would throw the result
    // away.
    if (fromDefault)
        rigs.resetCameras();
    if (animated)
        rigs.setKeyedSolvedRigs(frames, keyedRigs);
    else
        rigs.setSolvedRig(solved);
    // The copies go back into the knob frame by frame, carrying the solved points. This must
    // precede updateSolveError(), which reads its errors from the knob and not from the copies.
    for (const CameraTrack& t : tracks)
        points->getCameraTrack(t.getFrame()) = t;
    points->changed();
    const std::size_t cameras = static_cast<std::size_t>(std::max(0, rigs.getNumberCameras()));
    updateSolveError(cameras);
    reportUnsolvedCameras(trackPointers, cameras, animated);
    return true;
}

// Flags the cameras the matches could not place and puts them back to their starting pose. An
// animated solve is judged key by key, a static one over all keys together.
void AnalysisManager::markUnsolvedCameras(const std::vector<CameraTrack*>& tracks, bool animated,
                                          const CameraRigDefinition& start, CameraRigDefinition& solved,
                                          const std::vector<int>& frames, std::vector<CameraRigDefinition>& keyedRigs)
{
    // Per frame, the cameras that share no match with another camera there.
    auto unmatchedAt = [](CameraTrack* frame, std::size_t cameras) {
        std::vector<bool> out(cameras, true);
        // The list holds this one frame, so links found at other keys don't count here.
        const std::vector<std::set<std::size_t>> links = getCameraLinks({frame}, cameras);
        for (std::size_t c = 0; c < cameras; ++c)
            out[c] = links[c].empty();
        return out;
    };
    // An unsolved camera keeps the pose it started from: the solver's turn of the whole rig
    // into the start's frame moved it too (a first camera of plain sky turned 90 degrees).
    auto mark = [&start](CameraRigDefinition& rig, const std::vector<bool>& unsolved) {
        for (unsigned long c = 0; c < rig.getNumberCameras(); ++c) {
            CameraDefinition camera = rig.getCamera(c);
            // Set in both directions, so a mark from an earlier solve is cleared once the camera
            // has matches. A camera beyond the end of the list counts as solved.
            camera.setUnsolved(c < unsolved.size() && unsolved[c]);
            // A camera that the starting rig doesn't have gets the mark but has no pose to return
            // to.
            if (camera.getUnsolved() && c < start.getNumberCameras()) {
                const CameraDefinition& begun = start.getCamera(c);
                camera.setRotation(begun.getRotation()[0], begun.getRotation()[1], begun.getRotation()[2]);
                camera.setPosition(begun.getPosition()[0], begun.getPosition()[1], begun.getPosition()[2]);
            }
            rig.setCamera(c, camera);
        }
    };
    if (!animated) {
        // One rig over every key: left out only when matched at none of them.
        std::vector<bool> unsolved(solved.getNumberCameras(), false);
        bool anyFrame = false;
        for (CameraTrack* frame : tracks) {
            if (!frame)
                continue;
            const std::vector<bool> here = unmatchedAt(frame, unsolved.size());
            // Combines the frames with "and", the first one starting from true. A camera without
            // matches at frame 10 but linked at frame 20 gives true, then false, and so counts as
            // solved.
            for (std::size_t c = 0; c < unsolved.size(); ++c)
                unsolved[c] = (anyFrame ? unsolved[c] : true) && here[c];
            anyFrame = true;
        }
        mark(solved, unsolved);
        return;
    }
    for (std::size_t i = 0; i < keyedRigs.size() && i < frames.size(); ++i) {
        // Stays empty when no track belongs to this frame, and then no camera of that rig is
        // marked.
        std::vector<bool> unsolved;
        for (CameraTrack* frame : tracks)
            if (frame && frame->getFrame() == frames[i])
                unsolved = unmatchedAt(frame, keyedRigs[i].getNumberCameras());
        mark(keyedRigs[i], unsolved);
    }
}

// Warns about cameras without links and returns how many there are. With keys 10, 20 and 30 and a
// camera unlinked at 10 alone, an animated solve gets one warning for frame 10, while a static
// solve gets none because the other keys place that camera.
std::size_t AnalysisManager::reportUnsolvedCameras(const std::vector<CameraTrack*>& tracks, std::size_t numberOfCameras,
                                                   bool animated)
{
    std::vector<std::vector<int>> missingAt(numberOfCameras);
    std::vector<bool> linkedSomewhere(numberOfCameras, false);
    for (CameraTrack* frame : tracks) {
        if (!frame)
            continue;
        const std::vector<std::set<std::size_t>> links = getCameraLinks({frame}, numberOfCameras);
        for (std::size_t c = 0; c < numberOfCameras; ++c) {
            if (links[c].empty())
                missingAt[c].push_back(frame->getFrame());
            else
                linkedSomewhere[c] = true;
        }
    }
    std::size_t unsolved = 0;
    for (std::size_t c = 0; c < numberOfCameras; ++c) {
        if (missingAt[c].empty() || (!animated && linkedSomewhere[c]))
            continue;
        ++unsolved;
        // Cameras are numbered from 1 in messages and from 0 in the code.
        for (int f : missingAt[c])
            owner_->warning("camera %zu: no usable matches at frame %d; its pose is left unchanged", c + 1, f);
    }
    // Left out for animated solves, where a camera counted here may be missing at some keys and
    // solved at others, so "5 solved cameras of 6" would not describe the rig.
    if (unsolved != 0 && !animated)
        owner_->warning("Solve Error is over the %zu solved cameras of %zu", numberOfCameras - unsolved,
                        numberOfCameras);
    return unsolved;
}

// The rig and the solved flag stay as they are; matches above the threshold go, and the error is
// then computed again from the ones that remain.
bool AnalysisManager::rejectByThreshold()
{
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    if (!points)
        return false;
    UndoStep step(points);
    points->rejectFeatureTracks(knobValue("maxRMSEThreshold", maxRMSEThreshold_));
    points->changed();
    updateSolveError(static_cast<std::size_t>(std::max(0, owner_->getCameraRigManager().getNumberCameras())));
    return true;
}

// Puts the rig back and clears the solve but keeps the matches and their flag, so Solve can run
// again without a new Match.
bool AnalysisManager::resetToDefault()
{
    Knob* rigKnob = knob("cameraRig");
    if (!rigKnob)
        return false;
    UndoStep step(rigKnob);
    enableKnob("doResetCameras", false);
    setKnobValue("isSolved", 0);
    enableKnob("doRejectMatches", false);
    owner_->getCameraRigManager().resetCameras();
    if (knob("solveRMSError"))
        clearSolveError();
    return true;
}

void AnalysisManager::clearSolveError()
{
    if (Knob* error = knob("solveRMSError")) {
        // The curve of an animated solve goes first, so that the 0 becomes the plain value of the
        // knob and not one more point on that curve.
        error->clear_animated();
        error->set_value(0);
    }
}

// Works from the errors stored with the matches, so it can run at any time after a solve, as
// showPanel and Reject do. When a knob is missing or there are no cameras it returns with the old
// value still in place.
void AnalysisManager::updateSolveError(std::size_t numberOfCameras)
{
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    Knob* keys = knob("analysisKeyframe");
    Knob* error = knob("solveRMSError");
    if (numberOfCameras == 0 || !points || !keys || !error)
        return;
    std::vector<double> times, sums;
    std::vector<std::size_t> counts;
    for (int i = 0, n = keys->getKeyCount(); i < n; ++i) {
        const double time = keys->getKeyTime(i);
        std::vector<CameraPairError> pairs;
        points->getCameraPairErrors(pairs, numberOfCameras, static_cast<int>(time));
        double s = 0;
        std::size_t c = 0;
        for (const CameraPairError& p : pairs) {
            // Squaring a pair's RMS error and multiplying by its count recovers the sum of
            // squares, so large pairs weigh more. 10 matches at 1 pixel and 30 at 2 give 10 + 120
            // = 130, and the root of 130 / 40 is about 1.8, where a plain mean would give 1.5.
            s += static_cast<double>(p.count) * p.rmse * p.rmse;
            c += p.count;
        }
        times.push_back(time);
        sums.push_back(s);
        counts.push_back(c);
    }
    error->clear_animated();
    if (knobValue("animatedSolve", animatedSolve_) != 0.0) {
        for (std::size_t k = 0; k < times.size(); ++k)
            if (counts[k] != 0)
                error->set_value_at(std::sqrt(sums[k] / static_cast<double>(counts[k])), times[k]);
        return;
    }
    double s = 0;
    std::size_t c = 0;
    // Pools the sums and counts of all keys before taking the root; averaging the keys' own errors
    // would let a key with few matches weigh as much as one with many.
    for (std::size_t k = 0; k < times.size(); ++k) {
        s += sums[k];
        c += counts[k];
    }
    if (c != 0)
        error->set_value(std::sqrt(s / static_cast<double>(c)));
}

// For each camera, the set of cameras it shares at least one match with. A feature seen by cameras
// 0, 1 and 3 links 0-1, 0-3 and 1-3. An empty set is what the callers take as unsolved.
std::vector<std::set<std::size_t>> AnalysisManager::getCameraLinks(const std::vector<CameraTrack*>& tracks,
                                                                   std::size_t numberOfCameras)
{
    std::vector<std::set<std::size_t>> links(numberOfCameras);
    for (const CameraTrack* frame : tracks) {
        if (!frame)
            continue;
        for (const FeatureTrack& track : frame->getTracks()) {
            const FeatureTrack::FeatureList& features = track.getFeatures();
            for (auto a = features.begin(); a != features.end(); ++a)
                for (auto b = std::next(a); b != features.end(); ++b) {
                    const std::size_t ca = a->first, cb = b->first;
                    // Matches can name a camera the rig doesn't have, for instance after an input
                    // was removed; such an index would run past the end of links. A camera is
                    // never linked to itself.
                    if (ca == cb || ca >= numberOfCameras || cb >= numberOfCameras)
                        continue;
                    // Entered both ways round, since b runs only over the features after a and so
                    // meets a pair once.
                    links[ca].insert(cb);
                    links[cb].insert(ca);
                }
        }
    }
    return links;
}

// Type 0 is the match pass, which works on keyed frames alone; other types skip nothing. If the
// key knob is missing, the match pass skips all frames.
bool AnalysisManager::skipMatchFrame(const Norv::Image::OutputContext& ctx) const
{
    if (static_cast<int>(knobValue("executeType")) != 0)
        return false;
    const Knob* keys = knob("analysisKeyframe");
    return !keys || !keys->isKeyAt(static_cast<int>(ctx.frame()));
}

void AnalysisManager::beginMatchPass()
{
    const int type = static_cast<int>(knobValue("executeType"));
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    // Runs before matching, so that at least one frame gets past skipMatchFrame() even if the user
    // set no key.
    ensureAnalysisKey();
    setKnobValue("isAnalysing", 1);
    // Without the matches' knob there is nothing to redo: the flags stay.
    if (type != 0 || !points)
        return;
    // Cleared at the start and set again at the end of endMatchPass(), so a pass that ends without
    // matches leaves the node unmatched.
    setKnobValue("isMatched", 0);
    UndoStep step(points);
    points->clearCameraTracks();
    owner_->syncCameraCount();
    owner_->getCameraRigManager().resetCameras();
}

void AnalysisManager::matchFrame()
{
    const int type = static_cast<int>(knobValue("executeType"));
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    const int frame = static_cast<int>(owner_->outputContext().frame());
    if (type != 0 || !points || !solver_.trackFeatures)
        return;
    // The matcher takes an input that cannot give its image for one without
    // features: its camera would stay unmatched with no word said.
    for (int i = 0, n = owner_->inputs(); i < n; ++i) {
        Norv::Image::Op* in = owner_->input(i);
        if (!in)
            continue;
        in->validate(true);
        if (in->hasError()) {
            // Returns before the track for this frame is requested, so a failed input leaves no
            // empty entry that would pass for a matched frame.
            owner_->error("input %d: %s", i + 1, in->errorMessage().c_str());
            return;
        }
    }
    const CameraRigDefinition rig = owner_->getCameraRigManager().getCameraRig(false);
    const auto matchType = static_cast<MatchTypeEnum>(static_cast<int>(knobValue("matchType", matchType_)));
    const bool overlap = knobValue("matchOverlap", matchOverlap_) != 0.0;
    // A reference into the knob: the matcher writes straight into the stored matches, unlike
    // solve(), which works on copies. The undo step therefore has to open before the call.
    CameraTrack& track = points->getCameraTrack(frame);
    UndoStep step(points);
    solver_.trackFeatures(owner_, track, rig, matchType, overlap, frame);
    if (solver_.setTrackColours)
        solver_.setTrackColours(owner_, track, rig);
}

// Closes what beginMatchPass() opened. isAnalysing is cleared ahead of the early return, just as
// it was set ahead of the one there.
void AnalysisManager::endMatchPass()
{
    const int type = static_cast<int>(knobValue("executeType"));
    auto* points = dynamic_cast<ControlPointsKnob*>(knob("controlPoints"));
    setKnobValue("isAnalysing", 0);
    if (type != 0 || !points)
        return;
    // Featureless footage gave no match at any key: nothing to solve from, and no success.
    if (matchCount(*points) == 0 && !owner_->aborted() && !owner_->cancelled() && !owner_->hasError()) {
        setKnobValue("isSolved", 0);
        owner_->error("%s", "Match found no matches between the cameras at any analysis key");
        return;
    }
    // A key outside the frames the pass ran over was left out without a word.
    if (const Knob* keys = knob("analysisKeyframe"); keys && !owner_->aborted() && !owner_->cancelled()) {
        // Holds the frames that have a track, even one without matches, so the warning below
        // concerns keys the pass never reached and not keys where matching found nothing.
        std::set<int> matched;
        for (const CameraTrack* t : points->getCameraTracks())
            matched.insert(t->getFrame());
        for (int i = 0, n = keys->getKeyCount(); i < n; ++i) {
            const int frame = static_cast<int>(keys->getKeyTime(i));
            if (!matched.count(frame))
                owner_->warning("analysis key at frame %d is outside the frames matched: it has no matches", frame);
        }
    }
    setKnobValue("isMatched", 1);
    // New matches make an earlier solve meaningless, and beginMatchPass() has already put the rig
    // back to its default, so the solved flag goes and Reset is disabled with it.
    setKnobValue("isSolved", 0);
    enableKnob("doSolveCameras", true);
    enableKnob("doRefineCameras", true);
    enableKnob("doResetCameras", false);
    points->changed();
    owner_->asapUpdate();
}

} // namespace Research
} // namespace Quennel
