#pragma once
// Structure and motion of a sequence's key cameras in three levels: overlapping subsequences
// of cameras that share many tracks, each solved on its own, then merged into one solution,
// which the whole-sequence stages finish. Result bits go to the options' resultFlags.
#include "libTessimVR/MultiView/qnStructureAndMotionSolver.h"
#include "libTessimVR/MultiView/qnSubsequence.h"

#include <memory>
#include <vector>

namespace Quennel {
namespace MultiView {

struct CameraGraphNode {
    Camera* camera = nullptr;
    std::size_t index = 0;
    std::vector<CameraGraphNode*> neighbours;
};

struct CameraTriplet {
    CameraGraphNode* first = nullptr;
    CameraGraphNode* middle = nullptr;
    CameraGraphNode* last = nullptr;
    Camera* pairFirst = nullptr;
    Camera* pairSecond = nullptr;
    Camera* keyFrameCamera = nullptr;
    double score = 0.0;
    bool used = false;
    std::vector<CameraTriplet*> adjacent;
};

using CameraGraph = std::vector<std::unique_ptr<CameraGraphNode>>;
using TripletList = std::vector<std::unique_ptr<CameraTriplet>>;

class HierarchicalStructureAndMotionSolver : public StructureAndMotionSolver {
public:
    enum ResultFlag : unsigned {
        kNothingToSolve = 0x1,
        kNoSubsequenceSolved = 0x2,
        kCameraUnsolved = 0x4,
        kFinalStagesFailed = 0x20
    };
    // Stand-in for a pair score that is not a finite number, so that smoothing stays finite.
    static constexpr double kLargeScore = 1.0e30;

    explicit HierarchicalStructureAndMotionSolver(StructureAndMotionOptions& options);
    ~HierarchicalStructureAndMotionSolver() override;

    bool solve();
    bool solveSubsequences();
    bool selectBestSubsequence();

    bool buildSubsequences(const std::vector<Camera*>& keyCameras);
    void buildCameraGraph(const std::vector<Camera*>& keyCameras, CameraGraph& nodes, TripletList& triplets);
    static void scoreTriplets(StructureAndMotionOptions& options, TripletList& triplets);
    // Three passes of s + 0.5 (m - s), m the mean of the adjacent triplets' scores; a score that
    // is not finite is first replaced by +-kLargeScore.
    static void smoothTripletScores(TripletList& triplets);
    static bool compareTriplets(const CameraTriplet* a, const CameraTriplet* b);
    static Subsequence* createPairSubsequence(Sequence& sequence, const CameraGraphNode& a, const CameraGraphNode& b,
                                              bool useKeyFrame, int keyFrame, bool nodal);
    static Subsequence* createSingleCameraSubsequence(Sequence& sequence, const CameraGraphNode& node, bool useKeyFrame,
                                                      int keyFrame, bool nodal);

    bool mergeSubsequences();
    bool selectMergeCandidates(std::vector<Subsequence*>& candidates);
    bool mergeCandidate(Subsequence* candidate);
    std::vector<std::size_t> countSharedCameras(const Subsequence& subsequence) const;
    bool estimateSubsequenceTransform(Subsequence& candidate, Subsequence& child, Matrix44& h);
    bool estimateTransformFromCamera(const Subsequence& candidate, const Subsequence& child,
                                     const SubsequenceCamera& entry, const Camera& camera, Matrix34& k) const;
    double transformedRmsError(const Subsequence& child, const Matrix34& k) const;
    double projectedRmsError(const std::vector<Feature*>& features, const Matrix34& k) const;

    std::vector<Subsequence*>& getSubsequences() { return subsequences_; }
    // Takes ownership; for callers that build their own partition.
    void addSubsequence(Subsequence* subsequence) { subsequences_.push_back(subsequence); }

    // 100 sqrt(base squared error): the merge's limit on normalised RMS errors.
    static const double kMergeErrorLimit;

private:
    void deleteSubsequences();
    std::vector<Subsequence*> subsequences_; // owned
};

} // namespace MultiView
} // namespace Quennel
