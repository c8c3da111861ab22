/*
 * Translates between a camera's projection matrix and the short vector of values an optimiser may
 * change. The constructors store the camera's current focal length, rotation and centre;
 * getParameters writes out the free quantities, and getProjection rebuilds the matrix from the
 * vector plus the stored values for whatever is held. Both sides must agree on the order of the
 * entries: calibration or focal length, then rotation, then centre.
 */
#include "qnCameraParameterization.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnSequence.h"

namespace Quennel {
namespace MultiView {

// Without metric only the full or the nodal matrix type is possible, and the fixed flags are
// ignored. Nodal cameras also ignore the fixed position and rotation flags. For example, a metric
// free camera with a common focal length and a fixed rotation gets type 12, where only the centre
// varies.
int StructureAndMotionOptions::getCameraParameterizationType() const
{
    const bool nodal = motionType == 0;
    if (!metric)
        return nodal ? 1 : 0;
    const bool c = fixedPosition, r = fixedRotation;
    if (commonFocalLength || fixedFocalLength) {
        if (nodal)
            return 10;
        return c && r ? 13 : (c ? 11 : (r ? 12 : 9));
    }
    if (nodal)
        return 5;
    return c && r ? 8 : (c ? 6 : (r ? 7 : 4));
}

void CameraParameterization::takeStoredValues(const Camera& camera)
{
    imageAspect = static_cast<double>(camera.box.width()) / static_cast<double>(camera.box.height());
    pixelAspect = camera.pixelAspect;
    focal = camera.normalisedMatrix.K(0, 0);
    rotation = axisAngleFromRotation(camera.normalisedMatrix.R);
    // Entries that the camera's centre vector does not have are taken as zero.
    for (int i = 0; i < 3; ++i)
        centre[i] = camera.normalisedMatrix.C.size() > static_cast<unsigned>(i) ? camera.normalisedMatrix.C[i] : 0.0;
}

CameraParameterization::CameraParameterization(const Camera& camera, const StructureAndMotionOptions& options)
    : type(options.getCameraParameterizationType())
{
    takeStoredValues(camera);
    if (options.metric) {
        const Camera* root = options.sequence ? options.sequence->getRootCamera() : nullptr;
        if (options.commonFocalLength && root)
            focal = root->normalisedMatrix.K(0, 0);
        // Comes after the common focal length and so overrides it. The value is in units of half
        // the image width: a known focal length of 960 on a box 1920 wide gives 1.0.
        if (options.fixedFocalLength)
            focal = 2.0 * camera.knownFocalLength / camera.box.width();
    }
}

// Lets the caller ask for types 2 and 3, which the options never select.
CameraParameterization::CameraParameterization(const Camera& camera, int explicitType) : type(explicitType)
{
    takeStoredValues(camera);
}

int CameraParameterization::getNumberOfParameters() const
{
    static const int counts[13] = {12, 9, 11, 8, 7, 4, 4, 4, 1, 6, 3, 3, 3};
    // Type 13 holds everything and so has no parameters, the same 0 that an unknown type gives.
    return (type >= 0 && type < 13) ? counts[type] : 0;
}

std::vector<double> CameraParameterization::projectionToVector(const Matrix34& P)
{
    std::vector<double> v(12);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            v[static_cast<std::size_t>(r * 4 + c)] = P(r, c);
    return v;
}

Matrix34 CameraParameterization::vectorToProjection(const std::vector<double>& p)
{
    Matrix34 P;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            P(r, c) = p[static_cast<std::size_t>(r * 4 + c)];
    return P;
}

// For types above 1 the matrix is first decomposed into calibration, rotation and centre. Types 5
// and 6 write the same four values and differ only in decoding, where 5 puts the centre at the
// origin and 6 keeps the stored one.
std::vector<double> CameraParameterization::getParameters(const Matrix34& P) const
{
    if (type == 0)
        return projectionToVector(P);
    if (type == 1) {
        std::vector<double> v;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                v.push_back(P(r, c));
        return v;
    }
    CameraMatrix m;
    m.setProjection(P);
    const double f = m.K(0, 0);
    const Vector3 w = axisAngleFromRotation(m.R);
    const Vector3 C(m.C[0], m.C[1], m.C[2]);
    std::vector<double> v;
    auto add3 = [&v](const Vector3& a) { v.insert(v.end(), {a[0], a[1], a[2]}); };
    switch (type) {
    case 2:
    case 3:
        v = {m.K(0, 0), m.K(0, 1), m.K(0, 2), m.K(1, 1), m.K(1, 2)};
        add3(w);
        if (type == 2)
            add3(C);
        break;
    case 4:
        v.push_back(f);
        add3(w);
        add3(C);
        break;
    case 5:
    case 6:
        v.push_back(f);
        add3(w);
        break;
    case 7:
        v.push_back(f);
        add3(C);
        break;
    case 8:
        v.push_back(f);
        break;
    case 9:
        add3(w);
        add3(C);
        break;
    case 10:
    case 11:
        add3(w);
        break;
    case 12:
        add3(C);
        break;
    default:
        break;
    }
    return v;
}

// Starts from the stored values and overwrites just what the type leaves free. The offsets skip
// the leading calibration: five entries for types 2 and 3, so rotation begins at 5, and one focal
// length for types 4 to 8, so it begins at 1.
void CameraParameterization::rotationAndCentre(const std::vector<double>& p, Matrix33& R, Vector3& C) const
{
    auto at3 = [&p](std::size_t i) { return Vector3(p[i], p[i + 1], p[i + 2]); };
    Vector3 w = rotation;
    C = centre;
    switch (type) {
    case 2:
        w = at3(5);
        C = at3(8);
        break;
    case 3:
        w = at3(5);
        C.fill(0.0);
        break;
    case 4:
        w = at3(1);
        C = at3(4);
        break;
    case 5:
        w = at3(1);
        C.fill(0.0);
        break;
    case 6:
        w = at3(1);
        break;
    case 7:
        C = at3(1);
        break;
    case 8:
        break;
    case 9:
        w = at3(0);
        C = at3(3);
        break;
    case 10:
        w = at3(0);
        C.fill(0.0);
        break;
    case 11:
        w = at3(0);
        break;
    case 12:
        C = at3(0);
        break;
    default:
        break;
    }
    R = rotationFromAxisAngle(w);
}

Matrix34 CameraParameterization::getProjection(const std::vector<double>& p) const
{
    if (type == 0)
        return vectorToProjection(p);
    Matrix34 P(0.0);
    // The fourth column stays zero, which places the camera centre at the origin.
    if (type == 1) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                P(r, c) = p[static_cast<std::size_t>(r * 3 + c)];
        return P;
    }
    Matrix33 K(0.0);
    if (type == 2 || type == 3) {
        K(0, 0) = p[0];
        K(0, 1) = p[1];
        K(0, 2) = p[2];
        K(1, 1) = p[3];
        K(1, 2) = p[4];
        K(2, 2) = -1.0;
    } else {
        const double f = (type >= 4 && type <= 8) ? p[0] : focal;
        K(0, 0) = f;
        // The vertical focal length is derived, not free: with a focal length of 1.0, a 1920 by
        // 1080 box and square pixels it is about 1.778.
        K(1, 1) = f * imageAspect * pixelAspect;
        K(2, 2) = -1.0;
    }
    Matrix33 R;
    Vector3 C;
    rotationAndCentre(p, R, C);
    composeProjectionMatrix(P, K, R, C);
    return P;
}

// Types 0 and 1 hold raw matrix entries and have to be decomposed first; the others give rotation
// and centre directly, without going through the calibration.
Matrix44 CameraParameterization::getPose(const std::vector<double>& p) const
{
    if (type == 0 || type == 1) {
        CameraMatrix m;
        m.setProjection(getProjection(p));
        return poseFromCameraMatrix(m);
    }
    Matrix33 R;
    Vector3 C;
    rotationAndCentre(p, R, C);
    // With this translation the pose maps the camera's centre to the origin of camera space.
    const Vector3 t = -(R * C);
    Matrix44 T(0.0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = R(r, c);
        T(r, 3) = t[r];
    }
    T(3, 3) = 1.0;
    return T;
}

} // namespace MultiView
} // namespace Quennel
