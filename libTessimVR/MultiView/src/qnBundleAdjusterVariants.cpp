/*
 * Supplies the camera and point parameters for the projective, metric and nodal bundle adjusters,
 * and the factory that picks one of them. The projective forms store matrix entries relative to
 * one tagged entry, while the metric forms store an optional focal length, an axis-angle rotation
 * and, unless nodal, a camera centre. Packing hands out a scale and a tag beside the parameters.
 * Unpacking and the derivatives need that same pair back, because it fixes the overall factor that
 * the parameters leave out.
 */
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
    // The stride is the column count, so P(1, 0) lands in v[3] for the left block but in v[4] for
    // the whole matrix. The tag is an index into this layout and must be read back with the same
    // column count.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < columns; ++c)
            v[r * columns + c] = P(r, c);
}

// Divides the entries by the tagged one and leaves that one out, so three columns give 8
// parameters and four give 11. The tagged value goes into scale with its sign and must not be
// zero.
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

// Undoes packEntries. With three columns the fourth column keeps the zeros set here, which places
// a nodal camera at the origin.
Matrix34 unpackEntries(const double* params, int columns, int tag, double scale)
{
    Matrix34 P(0.0);
    int n = 0;
    for (int k = 0; k < 3 * columns; ++k)
        P(k / columns, k % columns) = k == tag ? scale : params[n++] * scale;
    return P;
}

// Each parameter is one entry times the scale; the tagged entry is constant.
void entryDerivatives(int columns, int tag, double scale, Matrix34* dP)
{
    // n falls one behind k once the tagged entry is passed: with tag 2, entry 3 belongs to
    // parameter 2. This must match the order in packEntries.
    int n = 0;
    for (int k = 0; k < 3 * columns; ++k) {
        if (k == tag)
            continue;
        dP[n].fill(0.0);
        dP[n](k / columns, k % columns) = scale;
        ++n;
    }
}

void tagOf(const Matrix34& P, int columns, double& scale, int& tag)
{
    double v[12];
    blockEntries(P, columns, v);
    tag = largestEntryIndex(v, 3 * columns);
    scale = v[tag];
}

// Gives the focal length in normalised units for the adjuster's mode. It is the first free
// parameter in mode 0, the root camera's in mode 1 and the camera's own in mode 2. Otherwise it
// comes from the known focal length: 1000 with a box 2000 wide gives 1.0.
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

// Splits P into calibration, rotation and centre and writes them in the order focal length,
// rotation, centre. The focal length takes a slot only in mode 0, so the rotation starts at index
// 1 there and at index 0 otherwise.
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
    // The tag and scale come from P as given, not from the split parts, so unpacking can bring
    // back the factor that the split loses.
    tagOf(P, withCentre ? 4 : 3, scale, tag);
}

// The unpacked metric camera before its tagged entry is scaled back to the packed value.
struct MetricCamera {
    Matrix33 K, R;
    Vector3 C;
    Matrix34 P;
    double aspect = 1.0; // K(1, 1) / K(0, 0)
};

// Rebuilds the camera from its parameters, taking the box, the pixel aspect and any fixed focal
// length from camera j. The index must therefore be that of the camera the parameters belong to.
MetricCamera metricCamera(const BundleAdjuster& adjuster, unsigned j, const double* params, bool withCentre)
{
    const Camera& camera = *(*adjuster.cameras)[j];
    const double w = camera.box.width(), h = camera.box.height(), a = camera.pixelAspect;
    const double f = focalFor(adjuster, camera, params);
    const double* r = adjuster.focalMode == 0 ? params + 1 : params;
    MetricCamera m;
    // Normalised x and y each span the image, so the vertical focal length grows by the image
    // shape: square pixels at 1920 x 1080 give 1.778.
    m.aspect = a * w / h;
    m.K.fill(0.0);
    m.K(0, 0) = f;
    m.K(1, 1) = f * a * w / h;
    m.K(2, 2) = -1.0;
    m.R = rotationFromAxisAngle(Vector3(r[0], r[1], r[2]));
    m.C = withCentre ? Vector3(r[3], r[4], r[5]) : Vector3(0.0, 0.0, 0.0);
    composeMetricProjection(m.P, m.K, m.R, m.C);
    return m;
}

// If the packed tagged entry was 6 and the rebuilt one is 2, the whole matrix is multiplied by 3.
double tagFactor(const Matrix34& P, bool withCentre, int tag, double scale)
{
    const int columns = withCentre ? 4 : 3;
    return scale / P(tag / columns, tag % columns);
}

Matrix34 unpackMetric(const BundleAdjuster& adjuster, unsigned j, const double* params, bool withCentre, int tag,
                      double scale)
{
    MetricCamera m = metricCamera(adjuster, j, params, withCentre);
    m.P *= tagFactor(m.P, withCentre, tag, scale);
    return m.P;
}

// K [M | -M C] scaled by factor.
Matrix34 calibratedBlock(const Matrix33& K, const Matrix33& M, const Vector3& C, double factor)
{
    // K is used only through its diagonal. A zero there clears the whole row, which the focal
    // derivative relies on for its third row.
    const Vector3 t = -(M * C);
    Matrix34 D;
    for (int r = 0; r < 3; ++r) {
        const double k = K(r, r) * factor;
        for (int c = 0; c < 3; ++c)
            D(r, c) = k * M(r, c);
        D(r, 3) = k * t[r];
    }
    return D;
}

// The tagged entry's rescaling only multiplies the matrix, which no projection sees, so the
// derivatives are those of K [R | -R C] times the same factor.
void metricDerivatives(const BundleAdjuster& adjuster, unsigned j, const double* params, bool withCentre, int tag,
                       double scale, Matrix34* dP)
{
    const MetricCamera m = metricCamera(adjuster, j, params, withCentre);
    const double factor = tagFactor(m.P, withCentre, tag, scale);
    const double* r = adjuster.focalMode == 0 ? params + 1 : params;
    int n = 0;
    if (adjuster.focalMode == 0) {
        // Only K(0, 0) = f and K(1, 1) = f * aspect depend on the focal length, so their
        // derivatives are 1 and aspect.
        Matrix33 dK(0.0);
        dK(0, 0) = 1.0;
        dK(1, 1) = m.aspect;
        dP[n++] = calibratedBlock(dK, m.R, m.C, factor);
    }
    Matrix33 dR[3];
    rotationDerivatives(Vector3(r[0], r[1], r[2]), dR);
    // The centre stays fixed here, yet the fourth column still changes with the rotation as -dR C,
    // which calibratedBlock works out.
    for (int k = 0; k < 3; ++k)
        dP[n++] = calibratedBlock(m.K, dR[k], m.C, factor);
    if (withCentre)
        for (int k = 0; k < 3; ++k) {
            // Moving the centre along axis k changes only the fourth column, by minus column k of
            // K R.
            Matrix34& D = dP[n++];
            D.fill(0.0);
            for (int row = 0; row < 3; ++row)
                D(row, 3) = -m.K(row, row) * m.R(row, k) * factor;
        }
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

bool ProjectiveBundleAdjuster::cameraDerivatives(unsigned, const double*, int tag, double scale, Matrix34* dP) const
{
    entryDerivatives(4, tag, scale, dP);
    return true;
}

// Keeps only the direction X, Y, Z and drops W, since cameras sharing one centre cannot see depth.
// Two ratios are free, hence the returned count, and the unused third slot is zeroed.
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
    // W is zero, so the fourth column of a camera has no effect on the point.
    return HomogeneousPoint{v[0], v[1], v[2], 0.0f};
}

bool NodalBundleAdjuster::pointDerivatives(const double*, int tag, double scale, double dX[3][4]) const
{
    // The third parameter reaches no component.
    componentDerivatives(3, tag, scale, dX);
    return true;
}

// Packs the left block alone; a fourth column in P is not kept.
void NodalProjectiveBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale,
                                               int& tag) const
{
    packEntries(P, 3, params, scale, tag);
}

Matrix34 NodalProjectiveBundleAdjuster::unpackCamera(unsigned, const double* params, int tag, double scale) const
{
    return unpackEntries(params, 3, tag, scale);
}

bool NodalProjectiveBundleAdjuster::cameraDerivatives(unsigned, const double*, int tag, double scale,
                                                      Matrix34* dP) const
{
    entryDerivatives(3, tag, scale, dP);
    return true;
}

void MetricBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale, int& tag) const
{
    packMetric(*this, P, true, params, scale, tag);
}

Matrix34 MetricBundleAdjuster::unpackCamera(unsigned j, const double* params, int tag, double scale) const
{
    return unpackMetric(*this, j, params, true, tag, scale);
}

bool MetricBundleAdjuster::cameraDerivatives(unsigned j, const double* params, int tag, double scale,
                                             Matrix34* dP) const
{
    metricDerivatives(*this, j, params, true, tag, scale, dP);
    return true;
}

// Without the centre the tag is sought in the left block only, so unpacking must also pass false
// for the centre.
void NodalMetricBundleAdjuster::packCamera(unsigned, const Matrix34& P, double* params, double& scale, int& tag) const
{
    packMetric(*this, P, false, params, scale, tag);
}

Matrix34 NodalMetricBundleAdjuster::unpackCamera(unsigned j, const double* params, int tag, double scale) const
{
    return unpackMetric(*this, j, params, false, tag, scale);
}

bool NodalMetricBundleAdjuster::cameraDerivatives(unsigned j, const double* params, int tag, double scale,
                                                  Matrix34* dP) const
{
    metricDerivatives(*this, j, params, false, tag, scale, dP);
    return true;
}

// The constructor's first argument is the parameter count per camera: 11 or 8 for matrix entries,
// and for metric cameras three for the rotation, three more for a centre and one for a free focal
// length.
std::unique_ptr<BundleAdjuster> createBundleAdjuster(const StructureAndMotionOptions& options, bool fixEachFocalLength)
{
    const bool nodal = options.motionType == 0;
    if (!options.metric) {
        if (nodal)
            return std::make_unique<NodalProjectiveBundleAdjuster>(8, 0);
        return std::make_unique<ProjectiveBundleAdjuster>(11, 0);
    }
    // The first option that holds wins, so fixing each focal length overrides a known one, and
    // that overrides a common one. Projective adjusters ignore all three.
    const int mode = fixEachFocalLength ? 2 : options.fixedFocalLength ? 3 : options.commonFocalLength ? 1 : 0;
    if (nodal)
        return std::make_unique<NodalMetricBundleAdjuster>(mode == 0 ? 4 : 3, mode);
    return std::make_unique<MetricBundleAdjuster>(mode == 0 ? 7 : 6, mode);
}

} // namespace MultiView
} // namespace Quennel
