#pragma once
// Rigs of known geometry and the tracks their cameras see, for the solve tests.
#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnFeatureTrack.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix_fixed.h>

#include <cmath>
#include <random>

namespace syntheticrig {

using Quennel::Research::CameraDefinition;
using Quennel::Research::CameraRigDefinition;
using Quennel::Research::CameraTrack;
using Quennel::Research::Feature;
using Quennel::Research::FeatureTrack;
using Quennel::Research::SphericalTransform;
using Matrix33 = vnl_matrix_fixed<double, 3, 3>;

constexpr double kPi = 3.14159265358979323846;

// A rectilinear camera `fov` degrees wide looking along yaw (degrees about +Y).
inline CameraDefinition pinhole(double size, double fovDegrees, double yaw, double pitch = 0.0)
{
    CameraDefinition c;
    c.setProjection(Quennel::Research::eProjectionRectilinear);
    c.setFormatWidth(size);
    c.setFormatHeight(size);
    c.setSensorSize(36.0, 36.0);
    c.setFocalLength(18.0 / std::tan(fovDegrees * kPi / 360.0));
    c.setFieldOfViewFromFocalLength();
    c.setRotation(pitch, yaw, 0.0);
    return c;
}

// One lat-long camera with a 2048 x 1024 input. Its pixels are those of the 4096 x 2048
// panorama of the rig transforms; residuals are measured per 2048 input pixels.
inline CameraRigDefinition latLongCamera()
{
    CameraRigDefinition rig;
    rig.setNumberCameras(1);
    CameraDefinition c;
    c.setProjection(Quennel::Research::eProjectionSpherical);
    c.setFormatWidth(2048.0);
    c.setFormatHeight(1024.0);
    rig.setCamera(0, c);
    return rig;
}

// `count` cameras 360/count degrees apart, linked to both neighbours; with a radius the
// cameras sit on a sphere of that radius, looking outwards.
inline CameraRigDefinition ring(int count, double size, double fov, double radius = 0.0)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(static_cast<unsigned long>(count));
    for (int v = 0; v < count; ++v) {
        CameraDefinition c = pinhole(size, fov, 360.0 / count * v);
        const vnl_double_3 p = radius * c.getWorldDirection();
        c.setPosition(p[0], p[1], p[2]);
        rig.setCamera(static_cast<unsigned long>(v), c);
        rig.setLinked(static_cast<unsigned long>(v), {static_cast<unsigned long>((v + 1) % count),
                                                      static_cast<unsigned long>((v + count - 1) % count)});
    }
    return rig;
}

// Points in random directions at distances in [near, far] from the origin, kept when at least
// two cameras see them inside their images; pixel noise of `noise` standard deviation.
inline CameraTrack observe(const CameraRigDefinition& rig, int points, double near, double far, double noise,
                           unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), distance(near, far);
    std::normal_distribution<double> jitter(0.0, noise);
    std::vector<SphericalTransform> transforms;
    for (const CameraDefinition& c : rig.getCameras()) {
        transforms.emplace_back(c);
        transforms.back().setConvergenceDepth(100.0f);
        transforms.back().setOutputImageSize(4096.0f, 2048.0f);
    }
    CameraTrack frame(0);
    while (static_cast<int>(frame.getTracks().size()) < points) {
        vnl_double_3 d(unit(random), 0.6 * unit(random), unit(random));
        if (d.magnitude() < 0.1)
            continue;
        const vnl_double_3 X = d.normalize() * distance(random);
        FeatureTrack track;
        for (std::size_t i = 0; i < transforms.size(); ++i) {
            vnl_double_2 q;
            if (!transforms[i].ProjectFromWorld(q, X))
                continue;
            const double w = transforms[i].getInputWidth(), h = transforms[i].getInputHeight();
            if (q[0] < 1.0 || q[1] < 1.0 || q[0] > w - 1.0 || q[1] > h - 1.0)
                continue;
            track.getFeatures().emplace_back(i, Feature(q[0] + jitter(random), q[1] + jitter(random)));
        }
        if (track.getFeatures().size() >= 2)
            frame.getTracks().push_back(track);
    }
    return frame;
}

inline double angleOf(const Matrix33& R)
{
    const double c = std::max(-1.0, std::min(1.0, (R(0, 0) + R(1, 1) + R(2, 2) - 1.0) / 2.0));
    return std::acos(c) * 180.0 / kPi;
}

// The world rotation G that best maps the solved cameras onto the true ones
// (R_solved ~ R_true G), from the polar factor of the summed relative rotations.
inline Matrix33 bestAlignment(const CameraRigDefinition& truth, const CameraRigDefinition& solved)
{
    vnl_matrix<double> M(3, 3, 0.0);
    for (unsigned long i = 0; i < truth.getNumberCameras(); ++i)
        M +=
            (truth.getCamera(i).getWorldToCameraRotation().transpose() * solved.getCamera(i).getWorldToCameraRotation())
                .as_matrix();
    vnl_svd<double> svd(M);
    Matrix33 G = svd.U() * svd.V().transpose();
    return G;
}

// Per camera, degrees between the solved rotation and the aligned true one.
inline std::vector<double> rotationErrors(const CameraRigDefinition& truth, const CameraRigDefinition& solved)
{
    const Matrix33 G = bestAlignment(truth, solved);
    std::vector<double> errors;
    for (unsigned long i = 0; i < truth.getNumberCameras(); ++i) {
        const Matrix33 aligned = truth.getCamera(i).getWorldToCameraRotation() * G;
        errors.push_back(angleOf(aligned.transpose() * solved.getCamera(i).getWorldToCameraRotation()));
    }
    return errors;
}

// The start of a solve: yaws off by up to 3 degrees, pitches by up to 2, focal lengths 10 %
// short, positions at the origin.
inline CameraRigDefinition perturbed(const CameraRigDefinition& truth, unsigned seed = 3)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> yaw(-3.0, 3.0), pitch(-2.0, 2.0);
    CameraRigDefinition start = truth;
    for (unsigned long i = 0; i < start.getNumberCameras(); ++i) {
        CameraDefinition c = start.getCamera(i);
        const vnl_double_3 r = c.getRotation();
        c.setRotation(r[0] + pitch(random), r[1] + yaw(random), r[2]);
        c.setFocalLength(c.getFocalLength() * 0.9);
        c.setFieldOfViewFromFocalLength();
        c.setPosition(0.0, 0.0, 0.0);
        start.setCamera(i, c);
    }
    return start;
}

} // namespace syntheticrig
