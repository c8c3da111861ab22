/*
 * Relates secondary cameras to the root-view camera at the same frame time, and rebuilds their
 * projections from that relation. build() must run first: it fills the groups from the cameras'
 * decomposed normalised matrices, and the getOffsetProjection overloads then turn an offset back
 * into a projection through compose(), which inverts the arithmetic of build(). The interpolation
 * at the end builds its own rig from solved keyframes and fills unsolved cameras between
 * neighbouring groups. Groups and offsets hold plain camera pointers that are not owned here, so
 * the cameras must outlive the rig.
 */
#include "qnSecondaryViewRig.h"

#include "libTessimVR/MultiView/qnCamera.h"

#include <set>
#include <utility>

namespace Quennel {
namespace MultiView {

namespace {

// Falls back to the origin when C does not hold exactly three elements, so callers get a usable
// vector without testing the size.
Vector3 centreOf(const CameraMatrix& m)
{
    return m.C.size() == 3 ? Vector3(m.C[0], m.C[1], m.C[2]) : Vector3(0.0, 0.0, 0.0);
}

} // namespace

int countValidObservations(const Camera& camera)
{
    int n = 0;
    for (const Feature* f : camera.features) {
        const Point3D* p = f->getPoint3D();
        if (p && p->isValid())
            ++n;
    }
    return n;
}

int SecondaryViewGroup::countObservations() const
{
    int n = rootCamera ? countValidObservations(*rootCamera) : 0;
    for (const SecondaryViewOffset& o : offsets)
        n += countValidObservations(*o.camera);
    return n;
}

SecondaryViewRig::SecondaryViewRig(int root) : rootView(root)
{
    // k is 1/sqrt(3), so (k, k, k) has unit length and the axis-angle vector stands for a turn of
    // exactly one radian.
    const double k = 1.0 / 1.7320508075688772;
    referenceRotation = rotationFromAxisAngle(Vector3(k, k, k));
}

// Starts from scratch on each call, so offsets taken from an earlier build are gone afterwards. A
// root camera opens a group, and the inner loop attaches the cameras of other views with the same
// frame value.
bool SecondaryViewRig::build(const std::vector<Camera*>& cameras)
{
    numSecondaryCameras = 0;
    numSecondaryViews = 0;
    groups.clear();
    std::set<std::pair<int, int>> pairs;
    for (Camera* e : cameras) {
        if (e->view != rootView)
            continue;
        SecondaryViewGroup group;
        group.rootCamera = e;
        const CameraMatrix& root = e->normalisedMatrix;
        const Vector3 rootCentre = centreOf(root);
        for (Camera* f : cameras) {
            // Frames are compared as exact doubles: a camera at 10.001 does not join a root at
            // 10.0.
            if (f->frame != e->frame || f->view == rootView)
                continue;
            const CameraMatrix& m = f->normalisedMatrix;
            SecondaryViewOffset offset;
            offset.camera = f;
            offset.focalLength = m.K(0, 0);
            offset.position = root.R * (centreOf(m) - rootCentre);
            // compose() multiplies this rotation back onto referenceRotation * root.R, which gives
            // m.R again. A camera turned exactly like the root therefore stores the inverse of the
            // reference turn, about (-0.577, -0.577, -0.577), and not zero.
            offset.rotation = axisAngleFromRotation(m.R * root.R.transpose() * referenceRotation.transpose());
            group.offsets.push_back(offset);
            // The set removes repeats over time: two secondary views present at ten root frames
            // give 2 secondary views but 20 secondary cameras.
            pairs.insert({e->view, f->view});
        }
        // A root camera without companions is dropped, so a stored group has at least one offset.
        if (group.offsets.empty())
            continue;
        // Counted before the move below, which takes the offsets out of the local group.
        numSecondaryCameras += static_cast<int>(group.offsets.size());
        groups.push_back(std::move(group));
    }
    numSecondaryViews = static_cast<int>(pairs.size());
    return numSecondaryCameras != 0;
}

// Unlike SecondaryViewGroup::countObservations, this leaves the root cameras out.
int SecondaryViewRig::countObservations() const
{
    int n = 0;
    for (const SecondaryViewGroup& g : groups)
        for (const SecondaryViewOffset& o : g.offsets)
            n += countValidObservations(*o.camera);
    return n;
}

// Uses the root's present matrix, so secondary cameras follow a root that has moved since build().
// The method is const for the rig but rewrites the cameras.
void SecondaryViewRig::applyToCameras() const
{
    for (const SecondaryViewGroup& g : groups)
        for (const SecondaryViewOffset& o : g.offsets)
            o.camera->setNormalisedProjection(getOffsetProjection(*g.rootCamera, o));
}

// Puts the stored focal length into the camera's current calibration and scales K(1, 1) by the
// same ratio, so the proportion of the two is kept. With K(0, 0) = 2, K(1, 1) = 3 and a focal
// length of 2.5, the result is 2.5 and 3.75. K(0, 0) must not be zero.
Matrix33 SecondaryViewRig::offsetCalibration(const SecondaryViewOffset& offset)
{
    Matrix33 K = offset.camera->normalisedMatrix.K;
    const double old = K(0, 0);
    K(1, 1) = K(1, 1) * offset.focalLength / old;
    K(0, 0) = offset.focalLength;
    return K;
}

Matrix34 SecondaryViewRig::compose(const CameraMatrix& root, const Matrix33& K, const Vector3& position,
                                   const Vector3& rotation) const
{
    const Matrix33 R = rotationFromAxisAngle(rotation) * referenceRotation * root.R;
    const Vector3 C = root.R.transpose() * position + centreOf(root);
    Matrix34 P;
    composeProjectionMatrix(P, K, R, C);
    return P;
}

Matrix34 SecondaryViewRig::getOffsetProjection(const Camera& root, const SecondaryViewOffset& offset) const
{
    return compose(root.normalisedMatrix, offsetCalibration(offset), offset.position, offset.rotation);
}

Matrix34 SecondaryViewRig::getOffsetProjection(const Camera& root, const SecondaryViewOffset& offset,
                                               const Vector3& position, const Vector3& rotation) const
{
    return compose(root.normalisedMatrix, offsetCalibration(offset), position, rotation);
}

Matrix34 SecondaryViewRig::getOffsetProjection(const CameraMatrix& root, const SecondaryViewOffset& offset) const
{
    return compose(root, offsetCalibration(offset), offset.position, offset.rotation);
}

// Takes the calibration as given, which suits a camera that has no usable matrix of its own yet,
// as in the interpolation below.
Matrix34 SecondaryViewRig::getOffsetProjection(const Camera& root, const Matrix33& calibration, const Vector3& position,
                                               const Vector3& rotation) const
{
    return compose(root.normalisedMatrix, calibration, position, rotation);
}

// A factored cubic: the last term vanishes at s = 0 and s = 1, leaving p0 and p1, and it also
// vanishes when both tangents equal p1 - p0, leaving a straight line. For 0 to 1 with zero
// tangents, s = 0.25 gives 0.25 - 0.1875 * 0.5 = 0.15625.
Vector3 hermiteInterpolate(const Vector3& p0, const Vector3& p1, const Vector3& m0, const Vector3& m1, double s)
{
    const Vector3 dp = p1 - p0;
    return p0 + s * dp - s * (1.0 - s) * (0.5 * (m1 - m0) + (s - 0.5) * (m0 + m1 - 2.0 * dp));
}

void interpolateSecondaryViewCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                                     const std::vector<Camera*>& keyframes)
{
    const int rootView = static_cast<int>(options.primaryView);
    std::vector<Camera*> valid;
    for (Camera* c : keyframes)
        if (c->pixelMatrix.valid)
            valid.push_back(c);
    SecondaryViewRig rig(rootView);
    if (!rig.build(valid))
        return;
    std::vector<Camera*> roots;
    for (Camera* c : cameras)
        if (c->view == rootView)
            roots.push_back(c);

    const auto timeOf = [](const SecondaryViewGroup& g) { return g.rootCamera->frame; };
    const auto offsetOfView = [](const SecondaryViewGroup* g, int view) -> const SecondaryViewOffset* {
        if (!g)
            return nullptr;
        for (const SecondaryViewOffset& o : g->offsets)
            if (o.camera->view == view)
                return &o;
        return nullptr;
    };
    // Finds the neighbours of G in time without relying on the order of the groups. For groups at
    // 10, 20, 30 and 40 with G at 20, V is 10, N is 30 and N2 is 40.
    for (const SecondaryViewGroup& G : rig.groups) {
        const double t = timeOf(G);
        const SecondaryViewGroup *N = nullptr, *N2 = nullptr, *V = nullptr;
        for (const SecondaryViewGroup& g : rig.groups) {
            const double u = timeOf(g);
            if (u > t) {
                if (!N || u < timeOf(*N)) {
                    // The former nearest group becomes the second nearest; without this step N2
                    // would depend on the scan order.
                    N2 = N;
                    N = &g;
                } else if (!N2 || u < timeOf(*N2)) {
                    N2 = &g;
                }
            } else if (u < t && (!V || u > timeOf(*V))) {
                V = &g;
            }
        }
        // The latest group has no successor, so no interval starts there.
        if (!N)
            continue;
        for (int l = 0; l < options.numberOfViews; ++l) {
            if (l == rootView)
                continue;
            const SecondaryViewOffset *oV = offsetOfView(V, l), *o0 = offsetOfView(&G, l), *o1 = offsetOfView(N, l),
                                      *o2 = offsetOfView(N2, l);
            if (!o0 || !o1)
                continue;
            const double t0 = t, t1 = timeOf(*N), D = t1 - t0;
            // Tangents are per unit of s, hence the factor D. With groups at 10, 20 and 40, the
            // interval from 20 has D = 20 and m0 = (b - before) * 20 / 30. Where the outer
            // neighbour lacks this view, the chord b - a takes its place.
            const auto tangents = [&](const Vector3& a, const Vector3& b, const Vector3* before, double tBefore,
                                      const Vector3* after, double tAfter, Vector3& m0, Vector3& m1) {
                const Vector3 d = b - a;
                m0 = before ? (b - *before) * (D / (t1 - tBefore)) : d;
                m1 = after ? (*after - a) * (D / (tAfter - t0)) : d;
            };
            Vector3 pm0, pm1, rm0, rm1;
            tangents(o0->position, o1->position, oV ? &oV->position : nullptr, V ? timeOf(*V) : 0.0,
                     o2 ? &o2->position : nullptr, N2 ? timeOf(*N2) : 0.0, pm0, pm1);
            tangents(o0->rotation, o1->rotation, oV ? &oV->rotation : nullptr, V ? timeOf(*V) : 0.0,
                     o2 ? &o2->rotation : nullptr, N2 ? timeOf(*N2) : 0.0, rm0, rm1);
            const Matrix33 &K0 = o0->camera->normalisedMatrix.K, &K1 = o1->camera->normalisedMatrix.K;
            for (Camera* c : cameras) {
                // The bounds are strict and solved cameras are skipped, so keyframes and cameras
                // with a valid matrix keep their projection.
                if (c->view != l || !(c->frame > t0 && c->frame < t1) || c->pixelMatrix.valid)
                    continue;
                const Camera* q = nullptr;
                for (const Camera* r : roots)
                    if (r->frame == c->frame) {
                        q = r;
                        break;
                    }
                // The interpolated offset needs a root camera at exactly this frame to be attached
                // to; without one the camera stays as it is.
                if (!q)
                    continue;
                const double s = (c->frame - t0) / D;
                const Vector3 position = hermiteInterpolate(o0->position, o1->position, pm0, pm1, s);
                const Vector3 rotation = hermiteInterpolate(o0->rotation, o1->rotation, rm0, rm1, s);
                // The calibration is blended linearly, while position and rotation follow the
                // curve.
                const Matrix33 K = (1.0 - s) * K0 + s * K1;
                c->setNormalisedProjection(rig.getOffsetProjection(*q, K, position, rotation));
            }
        }
    }
}

} // namespace MultiView
} // namespace Quennel
