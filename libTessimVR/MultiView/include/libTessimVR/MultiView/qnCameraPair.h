#pragma once
// Two cameras related through the tracks they share: one match per shared track, both
// two-view models estimated on them, and the better one chosen by comparing GRIC scores.
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"

#include <vnl/vnl_matrix.h>

#include <array>
#include <vector>

namespace Quennel {
namespace MultiView {

class CameraPair {
public:
    static constexpr int kInitialFundamentalSamples = 2000;
    static const double kInlierThreshold; // 3 / 414720 in single precision
    static constexpr double kModelChoiceFactor = 1.0;

    Camera* firstCamera;
    Camera* secondCamera;
    const std::vector<Feature*>* featureSubset = nullptr; // null: all first-camera features
    Matrix33 fundamental;
    vnl_matrix<double> homography;
    MatchList matches; // owned records
    bool fundamentalChosen = false;
    double gricRatio = 0.0; // GRIC(H) / GRIC(F); 0 when F was not estimated
    bool useKnownCameras = false;

    CameraPair(Camera* first, Camera* second);
    CameraPair(const CameraPair&) = delete;
    CameraPair& operator=(const CameraPair&) = delete;
    ~CameraPair();

    // useAllTracks also takes disabled tracks and keeps every match; otherwise only the
    // chosen model's inliers stay.
    void calculate(bool useAllTracks, float inlierRatio);
    void calculateFromTracks(const std::vector<Track*>& tracks, bool useAllTracks, float inlierRatio);
    void swap();
    // (first x, first y, second x, second y) pixel positions per match.
    void getMatchPositions(std::vector<std::array<float, 4>>& positions) const;

    // Samples for a 0.999 chance of one clean sample of `sampleSize` at inlier ratio w, in
    // hundreds: w is kept inside (0, 1) and every one of `workers` draws at least once.
    static int sampleCount(int sampleSize, float inlierRatio, int workers);

private:
    void clearMatches();
    void estimate(MatchList& gathered, bool useAllTracks, float inlierRatio, bool alwaysBoth);
};

} // namespace MultiView
} // namespace Quennel
