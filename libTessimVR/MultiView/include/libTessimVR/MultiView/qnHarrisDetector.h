#pragma once
// Multi-scale Harris keypoints of one camera image: corner candidates from a built scale space,
// a well-spread selection on a feature map, dominant orientations and 136-value log-polar
// descriptors.
//
// The selection settings go by two sets of names; this code uses the first:
// edgeMargin = border, suppressionRadius = radius, strengthWeight = cornerFactor,
// minSuppressionRadius = minRadius, noLimit = takeAll.
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnHarrisScaleSpace.h"

#include <vnl/vnl_vector.h>

#include <functional>
#include <vector>

namespace Quennel {
namespace MultiView {

class Keypoint : public Feature {
public:
    int kind = 2;
    int level = 0;
    float scale = 0.0f;       // radius in input-image pixels
    float orientation = 0.0f; // radians in [0, 2 pi]
    vnl_vector<float> descriptor;

    Keypoint() = default;
    Keypoint(const Keypoint&) = default;
};

struct HarrisCorner {
    float x = 0.0f, y = 0.0f; // continuous level coordinates, pixel centres at + 0.5
    float scaleOffset = 0.0f;
};

// Candidates of one level: 2 x 2 blocks whose maximum beats its eight neighbours and whose
// Laplacian beats both neighbouring levels. The block grid starts at each worker's first row.
class MultiScaleHarrisCornerDetector : public QnImgProc1<QnTexture<float>> {
public:
    float levelStep = 1.0f;
    int border = 1;
    const QnTexture<float>* logMap = nullptr;
    const QnTexture<float>* finerLogMap = nullptr;
    const QnTexture<float>* coarserLogMap = nullptr;
    std::vector<std::vector<HarrisCorner>> workerCorners;
    std::vector<HarrisCorner> corners;

    void onSetup() override;
    void processRows() override;
    void onFinish() override;
    // For detectRows outside processTextures: the map to search.
    void setMap(QnTexture<float>* map)
    {
        input = map;
        setTexture(map);
    }
    // The candidates of the blocks whose first row lies in [r0, r1), in the order of the rows.
    void detectRows(int r0, int r1, std::vector<HarrisCorner>& out) const;
};

// Corner response over its local box mean, weighted by `weight`; 0 near the edge and where the
// ratio is not finite.
class MultiScaleHarrisStrengthCalculator : public QnImgProc1<QnTexture<float>> {
public:
    float border = 1.0f;
    float scale = 1.0f;
    float weight = 0.0f;
    QnTexture<float> localMean;
    std::vector<Keypoint*>* keypoints = nullptr;
    // Set once makeLocalMean has been run on the map: the set-up then keeps that mean.
    bool localMeanMade = false;

    // The box mean of the map (whose edges must be mirrored already) into localMean.
    void makeLocalMean(QnTexture<float>& map);
    void onSetup() override;
    void processRows() override;
    void onFinish() override;
};

// Greedy spread selection on an 8-bit map of level-0 geometry: bit 0 blocked, bit 1 a feature.
// Existing features are given in level-0 coordinates by (p - shift) x factor.
struct FeatureSelectionSettings {
    int radius = 2;
    int minRadius = 2;
    int maxCount = 0;
    int border = 1;
    const std::vector<Keypoint*>* candidates = nullptr;
    std::vector<Keypoint*>* selected = nullptr;
    const std::vector<Feature*>* existing = nullptr;
    bool noLimit = false;
    float existingShift[2] = {0.0f, 0.0f};
    float existingFactor = 1.0f;
};
void selectFeatures(const FeatureSelectionSettings& settings, QnTexture<unsigned char>& map);

class FeatureDetector {
public:
    virtual ~FeatureDetector() = default;
    virtual std::vector<Feature*> detect(Camera& camera, int maxCount, bool noLimit) = 0;
};

class MultiScaleHarrisDetector : public FeatureDetector {
public:
    int edgeMargin = 0;
    int suppressionRadius = 2;
    float strengthWeight = 1.0f;
    int minSuppressionRadius = 2;
    // Borrowed; polled between the steps and levels of the search. Interrupted, nothing is
    // appended to the camera and the result is empty.
    QnInterruptHook* interruptHook = nullptr;

    // Builds a scale space from the camera's image pyramid; empty without an image.
    std::vector<Feature*> detect(Camera& camera, int maxCount, bool noLimit) override;
    // Appends the selected keypoints to the camera's features and returns them.
    std::vector<Feature*> findFeatures(Camera& camera, HarrisScaleSpace& scaleSpace, int maxCount, bool noLimit) const;
};

// Orientation of one keypoint from the gradients of its level; extra peaks above 0.8 of the
// highest give copies (at most three) appended to `extras`.
void assignKeypointOrientation(Keypoint& keypoint, const HarrisScaleSpace& scaleSpace, std::vector<Keypoint*>& extras);

// Every keypoint among the camera's features gets a 136-value descriptor from its level.
void computeKeypointDescriptors(Camera& camera, const HarrisScaleSpace& scaleSpace);
void computeKeypointDescriptor(Keypoint& keypoint, const HarrisScaleSpace& scaleSpace);
// The 128-value alternative: 4 x 4 square cells of 8 orientation bins over a window turned to
// the keypoint's orientation. Positions are taken without the input origin. Not used by detection.
void computeSquareGridDescriptors(const HarrisScaleSpace& scaleSpace, const std::vector<Keypoint*>& keypoints);

} // namespace MultiView
} // namespace Quennel
