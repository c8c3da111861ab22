#pragma once
// Solves one subsequence inside the shared sequence: a start from survey points or from its
// initial pair, cameras added by resection, bundle adjustment, the Euclidean upgrade,
// re-triangulation and refinement; then the solution is copied into the subsequence. Also
// re-solves a subsequence after merging and extends it into another's cameras.
#include "libTessimVR/MultiView/qnStructureAndMotionSolver.h"
#include "libTessimVR/MultiView/qnSubsequence.h"

namespace Quennel {
namespace MultiView {

class SubsequenceSolver : public StructureAndMotionSolver {
public:
    SubsequenceSolver(StructureAndMotionOptions& options, Subsequence* subsequence);
    ~SubsequenceSolver() override;

    bool solve();
    Camera* chooseNextCamera(Camera* parent, const std::vector<Camera*>& candidates) const;
    bool hasEnoughPointsPerCamera() const;
    void triangulatePoints();
    bool resolveAfterMerge(bool applyFirst);
    bool propagateInto(Subsequence& other, bool applyFirst);
    bool addCameras(std::vector<Camera*>& newCameras, bool applyFirst);
    void reevaluate(bool applyFirst);
    bool initialiseFromSurvey(std::vector<Camera*>& queue);
    bool initialiseFromPair(std::vector<Camera*>& queue);
    void reset();
    bool collectConnectedCameras(std::vector<Camera*>& queue) const;
    bool hasSurveyCoverage() const;
    float computeRmsError() const;
    float viewingAngleSpread(const Track* track, const Vector3& position) const;

private:
    std::vector<Camera*> subsequenceCameras() const;
    bool verbose() const { return diagnostics(); }

    Subsequence* subsequence_;
};

} // namespace MultiView
} // namespace Quennel
