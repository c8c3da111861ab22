#pragma once
// The runners through which the solvers bundle-adjust: they choose cameras and points,
// order them free first, run one adjuster and leave every point of the sequence marked.
#include "libTessimVR/MultiView/qnBundleAdjuster.h"

#include <set>
#include <utility>
#include <vector>

namespace Quennel {
namespace MultiView {

void bundleAdjustCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                         bool fixEachFocalLength);
void bundleAdjustSequenceCameras(const StructureAndMotionOptions& options, bool fixEachFocalLength);
// A camera in both lists is adjusted; points seen only by held cameras stay out.
void bundleAdjustWithFixedCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                                  const std::vector<Camera*>& fixedCameras, bool fixEachFocalLength);
// The cameras sharing more than 95 % of the newest camera's points, against the best
// connected others held fixed.
// The held cameras of a window: with k = 3 max(windowSize, 3) and more than k candidates,
// every candidate scoring at least the (k + 1)-th best score; otherwise all of them.
std::vector<Camera*> selectWindowCandidates(std::vector<std::pair<Camera*, double>> candidates, std::size_t windowSize);
void bundleAdjustWindow(const StructureAndMotionOptions& options, Camera* newest,
                        const std::set<const Camera*>& excluded);

} // namespace MultiView
} // namespace Quennel
