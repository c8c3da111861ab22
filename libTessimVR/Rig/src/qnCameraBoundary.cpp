/*
 * Traces the outline of a camera's crop as polylines in the panorama, ready to draw. The
 * constructor does the whole job: the crop shape is sampled as a closed loop of points in input
 * image pixels, the points are projected to the panorama one by one, and the loop is cut wherever
 * it runs over the left or right edge. The pieces collect in drawList_, and the last is joined to
 * the first because the loop has no real end.
 */
#include <libTessimVR/Rig/qnCameraBoundary.h>

#include "Base/qnAngles.h"
#include <cmath>

namespace Quennel {
namespace Research {

namespace {
constexpr int kEllipseSegments = 160;
constexpr int kEdgeSegments = 40;
using Quennel::Base::kTwoPi;

CropDefinition wholeImageCrop()
{
    CropDefinition crop;
    crop.setShape(eCropRectangular);
    crop.setSize(1.0, 1.0);
    crop.setFeather(0.0);
    return crop;
}
} // namespace

CameraBoundary::CameraBoundary(const SphericalTransform& transform) : CameraBoundary(transform, wholeImageCrop()) {}

CameraBoundary::CameraBoundary(const SphericalTransform& transform, const CropDefinition& crop)
    : transform_(transform), crop_(crop)
{
    buildBoundary();
}

void CameraBoundary::createEllipticalEdges(std::vector<vnl_double_2>& points)
{
    const double w = transform_.getInputWidth();
    const double h = transform_.getInputHeight();
    // The radius is half the image diagonal, so a size of 1 passes through the corners and not the
    // edge midpoints: a 400 by 300 image gives 250.
    const double radius = 0.5 * std::sqrt(w * w + h * h);
    const double rx = radius * crop_.getSize()[0];
    const double ry = radius * crop_.getSize()[1];
    points.resize(kEllipseSegments + 1);
    for (int i = 0; i <= kEllipseSegments; ++i) {
        const double a = i * kTwoPi / kEllipseSegments;
        points[i] = vnl_double_2(std::cos(a) * rx + w / 2.0, std::sin(a) * ry + h / 2.0);
    }
}

void CameraBoundary::createRectangularEdges(std::vector<vnl_double_2>& points)
{
    const double w = transform_.getInputWidth();
    const double h = transform_.getInputHeight();
    // The crop is centred: width 1000 and size 0.5 give left = 250 and right = 750.
    const double left = (1.0 - crop_.getSize()[0]) * 0.5 * w;
    const double bottom = (1.0 - crop_.getSize()[1]) * 0.5 * h;
    const double right = w - left;
    const double top = h - bottom;
    const vnl_double_2 corners[5] = {{left, bottom}, {right, bottom}, {right, top}, {left, top}, {left, bottom}};

    // Each edge lists both of its corners, so every corner appears twice.
    points.resize(4 * (kEdgeSegments + 1));
    std::size_t k = 0;
    for (int edge = 0; edge < 4; ++edge) {
        const vnl_double_2& start = corners[edge];
        const vnl_double_2 step = corners[edge + 1] - start;
        for (int i = 0; i <= kEdgeSegments; ++i)
            points[k++] = start + step * (static_cast<double>(i) / kEdgeSegments);
    }
}

vnl_double_2 CameraBoundary::toPanorama(const vnl_double_2& inputPixel) const
{
    vnl_double_2 out;
    transform_.ProjectToIdeal(out, inputPixel, eProjectionSpherical);
    return out;
}

// index must name the last polyline in drawList_, since a cut appends one with emplace_back and
// steps index to reach it. It comes back naming the piece that holds the final point.
void CameraBoundary::addEdgeToDrawList(int& index, const std::vector<vnl_double_2>& points)
{
    if (points.empty() || index < 0)
        return;
    if (static_cast<std::size_t>(index) >= drawList_.size())
        drawList_.resize(index + 1);
    const double wOut = transform_.getOutputWidth();
    vnl_double_2 prev = toPanorama(points[0]);
    drawList_[index].push_back(prev);

    for (std::size_t i = 1; i < points.size(); ++i) {
        const vnl_double_2 cur = toPanorama(points[i]);
        const double e = std::abs(cur[0] - prev[0]);
        // The crossing's height comes from the interpolated input point, so
        // it follows the outline's true curve, not a panorama straight line.
        auto crossingY = [&](double t) { return toPanorama(points[i - 1] + t * (points[i] - points[i - 1]))[1]; };
        // Neighbouring samples lie close together, so the shorter way round is taken. With wOut =
        // 4096, prev at 10 and cur at 4090, e is 4080 but the way over the left edge is 16, and
        // the cut falls at t = -10 / -16 = 0.625.
        if (e > std::abs(cur[0] - wOut - prev[0])) {
            // Leaves over the left edge, comes back on the right.
            const double y = crossingY((0.0 - prev[0]) / (cur[0] - wOut - prev[0]));
            drawList_[index].push_back(vnl_double_2(0.0, y));
            ++index;
            drawList_.emplace_back();
            drawList_[index].push_back(vnl_double_2(wOut, y));
        } else if (e > std::abs(cur[0] + wOut - prev[0])) {
            const double y = crossingY((wOut - prev[0]) / (cur[0] + wOut - prev[0]));
            drawList_[index].push_back(vnl_double_2(wOut, y));
            ++index;
            drawList_.emplace_back();
            drawList_[index].push_back(vnl_double_2(0.0, y));
        }
        drawList_[index].push_back(cur);
        prev = cur;
    }
}

void CameraBoundary::buildBoundary()
{
    std::vector<vnl_double_2> points;
    if (crop_.getShape() == eCropElliptical)
        createEllipticalEdges(points);
    else
        createRectangularEdges(points);

    drawList_.assign(1, Polyline());
    int index = 0;
    addEdgeToDrawList(index, points);

    // With index > 0 the two polylines are different ones, so last stays valid while first grows;
    // resize then drops the copied piece. Two cuts give three pieces and leave two.
    if (index > 0) {
        // The outline is closed: its last piece continues into the first.
        Polyline& first = drawList_[0];
        const Polyline& last = drawList_[index];
        first.insert(first.begin(), last.begin(), last.end());
        drawList_.resize(index);
    }
}

} // namespace Research
} // namespace Quennel
