#pragma once
// Outline of one camera's crop as seen in the lat-long output panorama: a
// list of polylines in output pixels, split where the outline crosses the
// panorama's left/right wrap. Built once in the constructor.
#include <libTessimVR/Rig/qnCropDefinition.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <vnl/vnl_double_2.h>

#include <vector>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT CameraBoundary {
public:
    using Polyline = std::vector<vnl_double_2>;

    // The whole image: rectangular crop 1 x 1, feather 0.
    explicit CameraBoundary(const SphericalTransform& transform);
    CameraBoundary(const SphericalTransform& transform, const CropDefinition& crop);

    void buildBoundary();
    void createRectangularEdges(std::vector<vnl_double_2>& points);
    void createEllipticalEdges(std::vector<vnl_double_2>& points);
    void addEdgeToDrawList(int& index, const std::vector<vnl_double_2>& points);
    std::vector<Polyline>& getDrawList() { return drawList_; }

private:
    vnl_double_2 toPanorama(const vnl_double_2& inputPixel) const;

    SphericalTransform transform_;
    CropDefinition crop_;
    std::vector<Polyline> drawList_;
};

} // namespace Research
} // namespace Quennel
