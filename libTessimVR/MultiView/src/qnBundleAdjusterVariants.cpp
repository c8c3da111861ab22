#include "libTessimVR/MultiView/qnBundleAdjuster.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Entries of the left 3 x 3 block (nine) or of the whole matrix (twelve), row by row.
void blockEntries(const Matrix34& P, int columns, double* v)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < columns; ++c)
            v[r * columns + c] = P(r, c);
}

void packEntries(const Matrix34& P, int columns, double* params, double& scale, int& tag)
{
    double v[12];
    blockEntries(P, columns, v);
    tag = largestEntryIndex(v, 3 * columns);
    scale = v[tag];
    int n = 0;
    for (int k = 0; k < 3 * columns; ++k)
        if (k != tag)
            params[n++] = v[k] / scale;
}

Matrix34 unpackEntries(const double* params, int columns, int tag, double scale)
{
    Matrix34 P(0.0);
    int n = 0;
    for (int k = 0; k < 3 * columns; ++k)
        P(k / columns, k % columns) = k == tag ? scale : params[n++] * scale;
    return P;
}

void tagOf(const Matrix34& P, int columns, double& scale, int& tag)
{
    double v[12];
    blockEntries(P, columns, v);
    tag = largestEntryIndex(v, 3 * columns);
    scale = v[tag];
}

double focalFor(const BundleAdjuster& adjuster, const Camera& camera, const double* params)
{
    switch (adjuster.focalMode) {
    case 0:
        return params[0];
    case 1: {
        const Camera* root = adjuster.sequence ? adjuster.sequence->getRootCamera() : nullptr;
        // Without a root camera the camera's own focal length stands in.
        return (root ? root : &camera)->normalisedMatrix.K(0, 0);
    }
    case 2:
        return camera.normalisedMatrix.K(0, 0);
    default:
        return camera.knownFocalLength * 2.0 / camera.box.width();
    }
}

void packMetric(const BundleAdjuster& adjuster, const Matrix34& P, bool withCentre, double* params, double& scale,
                int& tag)
{
    CameraMatrix m;
    m.setProjection(P);
    // The axis-angle helper keeps half-turns (where the antisymmetric part vanishes).
    const Vector3 r = axisAngleFromRotation(m.R);
    int n = 0;
    if (adjuster.focalMode == 0)
        params[n++] = m.K(0, 0);
    for (int k = 0; k < 3; ++k)
        params[n++] = r[k];
    if (withCentre)
        for (int k = 0; k < 3; ++k)
            params[n++] = m.C[k];
    tagOf(P, withCentre ? 4 : 3, scale, tag);
}

Matrix34 unpackMetric(const BundleAdjuster& adjuster, unsigned j, const double* params, bool withCentre, int tag,
                      double scale)
{
    const Camera& camera = *(*adjuster.cameras)[j];
    const double w = camera.box.width(), h = camera.box.height(), a = camera.pixelAspect;
    const double f = focalFor(adjuster, camera, params);
    const double* r = adjuster.focalMode == 0 ? params + 1 : params;
    Matrix33 K(0.0);
    K(0, 0) = f;
    K(1, 1) = f * a * w / h;
    K(2, 2) = -1.0;
    const Matrix33 R = rotationFromAxisAngle(Vector3(r[0], r[1], r[2]));
    const Vector3 C = withCentre ? Vector3(r[3], r[4], r[5]) : Vector3(0.0, 0.0, 0.0);
    Matrix34 P;
    composeMetricProjection(P, K, R, C);
    const int columns = withCentre ? 4 : 3;
    P *= scale / P(tag / columns, tag % columns);
    return P;
}

} // namespace

void ProjectiveBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale, int& tag) const
{
    packEntries(P, 4, params, scale, tag);
}

Matrix34 ProjectiveBundleAdjuster::unpackCamera(unsigned, const double* params, int tag, double scale) const
{
    return unpackEntries(params, 4, tag, scale);
}

int NodalBundleAdjuster::packPoint(double params[3], double& scale, int& tag, const HomogeneousPoint& X) const
{
    const double v[3] = {X.X, X.Y, X.Z};
    tag = largestEntryIndex(v, 3);
    scale = v[tag];
    int n = 0;
    for (int k = 0; k < 3; ++k)
        if (k != tag)
            params[n++] = v[k] / scale;
    params[2] = 0.0;
    return 2;
}

HomogeneousPoint NodalBundleAdjuster::unpackPoint(const double params[3], int tag, double scale) const
{
    float v[3];
    int n = 0;
    for (int k = 0; k < 3; ++k)
        v[k] = static_cast<float>(k == tag ? scale : params[n++] * scale);
    return HomogeneousPoint{v[0], v[1], v[2], 0.0f};
}

void NodalProjectiveBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale,
                                               int& tag) const
{
    packEntries(P, 3, params, scale, tag);
}

Matrix34 NodalProjectiveBundleAdjuster::unpackCamera(unsigned, const double* params, int tag, double scale) const
{
    return unpackEntries(params, 3, tag, scale);
}

void MetricBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale, int& tag) const
{
    packMetric(*this, P, true, params, scale, tag);
}

Matrix34 MetricBundleAdjuster::unpackCamera(unsigned j, const double* params, int tag, double scale) const
{
    return unpackMetric(*this, j, params, true, tag, scale);
}

void NodalMetricBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale, int& tag) const
{
    packMetric(*this, P, false, params, scale, tag);
}

Matrix34 NodalMetricBundleAdjuster::unpackCamera(unsigned j, const double* params, int tag, double scale) const
{
    return unpackMetric(*this, j, params, false, tag, scale);
}

std::unique_ptr<BundleAdjuster> createBundleAdjuster(const StructureAndMotionOptions& options, bool fixEachFocalLength)
{
    const bool nodal = options.motionType == 0;
    if (!options.metric) {
        if (nodal)
            return std::make_unique<NodalProjectiveBundleAdjuster>(8, 0);
        return std::make_unique<ProjectiveBundleAdjuster>(11, 0);
    }
    const int mode = fixEachFocalLength ? 2 : options.fixedFocalLength ? 3 : options.commonFocalLength ? 1 : 0;
    if (nodal)
        return std::make_unique<NodalMetricBundleAdjuster>(mode == 0 ? 4 : 3, mode);
    return std::make_unique<MetricBundleAdjuster>(mode == 0 ? 7 : 6, mode);
}

} // namespace MultiView
} // namespace Quennel
