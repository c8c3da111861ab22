#pragma once
// The camera solver's analysis workflow: the analysis keys, the matching and
// solving settings, the state flags (matches exist, a solve exists, a match
// pass runs), the match pass run by the host as an executable, and the
// solve, refine, reject and reset actions with the solve error.
#include <Norv/Image/Executable.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>

#include <libTessimVR/Rig/qnCameraFeatureMatcher.h>
#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnCameraRigSolver.h>
#include <libTessimVR/Rig/qnFeatureTrack.h>

#include <cstddef>
#include <set>
#include <vector>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;

// The rig solver's four calls. By default the shared library's; tests put
// in their own.
struct SolverFunctions {
    using TrackFeaturesFn = void (*)(Norv::Image::Op*, CameraTrack&, const CameraRigDefinition&, MatchTypeEnum, bool,
                                     int);
    using SetTrackColoursFn = void (*)(Norv::Image::Op*, CameraTrack&, const CameraRigDefinition&);
    using SolveRigFn = void (*)(Norv::Image::Op*, CameraRigDefinition&, const CameraRigDefinition&,
                                const std::vector<CameraTrack*>&, SolveTypeEnum, FocalLengthTypeEnum,
                                LensDistortionTypeEnum, bool, bool, bool, double);
    using SolveAnimatedRigFn = void (*)(Norv::Image::Op*, std::vector<int>&, std::vector<CameraRigDefinition>&,
                                        const CameraRigDefinition&, const std::vector<CameraTrack*>&, SolveTypeEnum,
                                        FocalLengthTypeEnum, LensDistortionTypeEnum, bool, bool, bool, double);

    TrackFeaturesFn trackFeatures = nullptr;
    SetTrackColoursFn setTrackColours = nullptr;
    SolveRigFn solveRig = nullptr;
    SolveAnimatedRigFn solveAnimatedRig = nullptr;

    static SolverFunctions library();
};

class AnalysisManager;

// The match pass as the host runs it: start, one call per analysis key, end.
class MatchPassExecutable : public Norv::Image::Executable {
public:
    MatchPassExecutable(Norv::Image::Op* op, AnalysisManager& manager) : Executable(op), manager_(manager) {}
    void beginExecution() override;
    void executeFrame() override;
    void endExecution() override;
    bool skipFrame(const Norv::Image::OutputContext& ctx) override;
    const std::set<int>& executeViews() const override;

private:
    AnalysisManager& manager_;
};

class AnalysisManager : public Norv::Image::MetaKeyFrameDelegate {
public:
    explicit AnalysisManager(CameraSolverPlugin* owner);

    void knobs(Norv::Image::Knob_Callback f);
    void settingsKnobs(Norv::Image::Knob_Callback f);
    // True when the change was this manager's.
    bool knobChanged(Norv::Image::Knob* k);

    // The "Analysis Keys" list.
    void getKeyFrames(void* ignored, std::set<float>& frames) override;
    void keyFrameAction(void* ignored, int action) override;

    void ensureAnalysisKey();
    void addAnalysisKey(double frame);
    void addAnalysisKeysByStep();
    bool confirmDeleteMatches(bool lastKey);
    bool removeAnalysisKey(int frame);
    bool removeAllAnalysisKeys();

    bool solveFromDefault();
    bool refineFromCurrent();
    bool rejectByThreshold();
    bool resetToDefault();
    void updateSolveError(std::size_t numberOfCameras);
    // Warns of every camera the solve could not place (no match with another camera at a
    // key; for one rig over all keys, at none of them): its pose stays as it was and the
    // Solve Error, made of matched pairs, leaves it out. Returns how many were left out.
    // Flags each camera of the solved rig (or of each keyed rig) that the report below names,
    // and clears the flag of every other one.
    static void markUnsolvedCameras(const std::vector<CameraTrack*>& tracks, bool animated,
                                    const CameraRigDefinition& start, CameraRigDefinition& solved,
                                    const std::vector<int>& frames, std::vector<CameraRigDefinition>& keyedRigs);
    std::size_t reportUnsolvedCameras(const std::vector<CameraTrack*>& tracks, std::size_t numberOfCameras,
                                      bool animated);
    void clearSolveError();
    static std::vector<std::set<std::size_t>> getCameraLinks(const std::vector<CameraTrack*>& tracks,
                                                             std::size_t numberOfCameras);

    // The match pass hooks (see MatchPassExecutable).
    void beginMatchPass();
    void matchFrame();
    void endMatchPass();
    bool skipMatchFrame(const Norv::Image::OutputContext& ctx) const;
    Norv::Image::Executable* executable() { return &matchPass_; }

    void setSolverFunctions(const SolverFunctions& functions) { solver_ = functions; }
    const SolverFunctions& solverFunctions() const { return solver_; }

private:
    Norv::Image::Knob* knob(const char* name) const;
    double knobValue(const char* name, double otherwise = 0.0) const;
    void setKnobValue(const char* name, double value) const;
    void enableKnob(const char* name, bool on) const;
    bool solve(bool fromDefault);

    CameraSolverPlugin* owner_;
    int analysisKeyframe_ = 0;
    int keyStep_ = 500;
    bool isAnalysing_ = false;
    bool isMatched_ = false;
    bool isSolved_ = false;
    int layoutType_ = 1;
    int focalLengthType_ = 2;
    int lensDistortionType_ = 0;
    float maxRMSEThreshold_ = 10.0f;
    float solveRMSError_ = 0.0f;
    int matchType_ = 1;
    bool matchOverlap_ = true;
    bool animatedSolve_ = false;
    bool correctHorizontalRing_ = true;

    SolverFunctions solver_ = SolverFunctions::library();
    MatchPassExecutable matchPass_;
};

} // namespace Research
} // namespace Quennel
