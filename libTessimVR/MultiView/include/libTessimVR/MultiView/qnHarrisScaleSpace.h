#pragma once
// The image pyramid of the multi-scale corner detector: twelve float levels whose scales grow
// by 2^(1/3), each with its central-difference gradient, and the two response maps per level
// that the corner search reads (Harris determinant over trace, squared scale-normalised
// Laplacian).
#include <libTessimVR/Base/qnImgProc.h>
#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnPixel.h>
#include <libTessimVR/Base/qnTexture.h>

#include <functional>
#include <memory>
#include <vector>

namespace Quennel {
namespace MultiView {

class Keypoint;

// task(i) for i in 0 .. count - 1 on the workers: each task whole on the first free worker,
// taken in index order, and whatever a task starts runs on that worker alone. The hook is
// polled before every task, one poll at a time; once it says stop no task starts and no poll
// follows. True when stopped.
bool forEachWorkerTask(int count, QnInterruptHook* hook, const std::function<void(int)>& task);
// fn(begin, end) over consecutive blocks of at most `grain` indices covering [0, m), each block
// on the first free worker.
void forEachWorkerBlock(int m, int grain, const std::function<void(int, int)>& fn);

class HarrisScaleSpace {
public:
    std::unique_ptr<QnTexture<float>[]> levels;
    std::unique_ptr<QnTexture<KvVec2, KvVec2>[]> gradients;
    int octaves = 4;
    int levelsPerOctave = 3;
    double baseSigma = 2.0;
    double levelSigma = 1.0;
    double baseScale = 1.0;
    double inputScale = 1.0; // left to the caller: image pixels per input pixel
    int inputOrigin[2] = {0, 0};
    // Borrowed; polled between levels. An interrupted build is cleared (not built).
    QnInterruptHook* interruptHook = nullptr;
    // Set before build to have every level's corner and Laplacian maps made during the build,
    // beside the levels still being made; the detector's response maps then take them over
    // instead of making their own. They describe the levels as built: change none before.
    bool prepareResponseMaps = false;
    std::unique_ptr<QnTexture<float>[]> preparedCornerMaps; // the last level's stays empty
    std::unique_ptr<QnTexture<float>[]> preparedLogMaps;
    // The gradient's angle and magnitude per texel, each made when first read by the orientation
    // and descriptor passes on several workers and then shared by both; cleared with the levels.
    struct SharedPolar;
    mutable std::shared_ptr<SharedPolar> sharedPolar;

    HarrisScaleSpace() = default;
    HarrisScaleSpace(const HarrisScaleSpace&) = delete;
    HarrisScaleSpace& operator=(const HarrisScaleSpace&) = delete;
    ~HarrisScaleSpace() { clear(); }

    int levelCount() const { return octaves * levelsPerOctave; }
    double levelStep() const { return std::exp2(1.0 / levelsPerOctave); }
    bool isBuilt() const { return levels && levels[0].pixels; }

    void clear();
    void allocateLevels();
    void initialise();
    // The input's origins and starts are restored on every exit.
    void build(QnMipTex<float>& input);
    void buildBaseLevel(QnMipTex<float>& input);

    // Accumulated blur of level i in level-0 pixels (1 for level 0).
    double accumulatedSigma(int i) const;

private:
    void computeLevelSigma();
};

// Harris response of one level from its gradient: two passes (products, response) around an
// in-place Gaussian window over the three products.
class HarrisCornerMapProc : public QnImgProc1<QnTexture<KvVec2, KvVec2>> {
public:
    int mode = 0;
    double windowSigma = 1.0;
    double sigma = 1.0;
    double scale = 1.0;
    QnTexture<float> productXX;
    QnTexture<float> productYY;
    QnTexture<float>* output = nullptr;

    void computeCornerMap(QnTexture<KvVec2, KvVec2>& gradient, QnTexture<float>& out);
    void onSetup() override;
    void processRows() override;
    void onFinish() override;
    void computeProducts();
    void computeResponse();
};

// The square of a 5 x 5 Laplacian stencil, scale-normalised and blurred; a 2-pixel margin stays 0
// before the blur.
class LaplacianOfGaussianProc : public QnImgProc2<QnTexture<float>, QnTexture<float>> {
public:
    double sigma = 1.0;
    double scale = 1.0;
    void onSetup() override;
    void processRows() override;
    void onFinish() override;
};

struct HarrisResponseMaps {
    float strengthWeight = 1.0f;
    HarrisScaleSpace* scaleSpace = nullptr;
    std::unique_ptr<QnTexture<float>[]> logMaps;
    std::unique_ptr<QnTexture<float>[]> cornerMaps; // the last level's stays empty
    std::vector<Keypoint*>* candidates = nullptr;
    // Borrowed; polled between levels. Interrupted, the maps are released and the candidates
    // left unsorted: the caller polls the hook before using either.
    QnInterruptHook* interruptHook = nullptr;

    // Also sets every level image to clamped edges.
    void computeResponseMaps();
    void releaseResponseMaps();
    // Candidates of levels 1 .. N - 2, strongest first.
    void detectCorners();
    // Moves keypoints (level-0 positions) onto the peak of level n's corner map, searching the
    // 3 x 3 neighbourhood when `search` is set; levels finer than the input (B / k^n > 1) are
    // left out.
    void refineCornerPositions(std::vector<Keypoint*>& keypoints, int n, bool search) const;
    // Levels n down to 0, searching on every level below n.
    void refineCornersDownward(std::vector<Keypoint*>& keypoints, int n) const;
};

} // namespace MultiView
} // namespace Quennel
