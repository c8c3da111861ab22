#pragma once
// Sub-pixel feature positions from a gradient image: each feature's window gives a 2 x 2 system
// whose solution moves it; coarse pyramid levels first, a move of 7 level pixels or more is
// refused.
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <libTessimVR/Base/qnPixel.h>
#include <libTessimVR/Base/qnTexture.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class FeatureRefiner {
public:
    int windowRadius = 3;

    // False when the camera has no working image.
    bool refineCamera(Camera& camera) const;
    // s0: level-0 pixels per box unit.
    bool refineFeatures(const std::vector<Feature*>& features, QnMipTex<KvVec2, KvVec2>& pyramid, double s0) const;
    bool refineFeatures(const std::vector<Feature*>& features, const QnTexture<KvVec2, KvVec2>& gradient) const;
    // The features [begin, end) of the list on one level of scale s.
    void refineRange(const std::vector<Feature*>& features, int begin, int end, const QnTexture<KvVec2, KvVec2>& level,
                     double s) const;
    // Worker i of m takes [trunc(i N / m), trunc((i + 1) N / m)), computed in float.
    static void shareOf(int index, int workers, int count, int& begin, int& end);

private:
    void run(const std::vector<Feature*>& features, const QnTexture<KvVec2, KvVec2>& level, double s) const;
};

} // namespace MultiView
} // namespace Quennel
