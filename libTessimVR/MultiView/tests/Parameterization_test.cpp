/*
 * Checks how a camera's 3x4 projection is packed into a parameter vector and rebuilt from it for
 * parameterization types 0 to 13. The settings pick a type, the type fixes how many values are
 * free, and what is not free is held inside the CameraParameterization object as focal, rotation
 * and centre. Those held values are taken from the camera at construction, so a test must give the
 * camera its projection first. Round trips then compare both the vector and the matrix, with
 * special attention to half turns, where the rotation axis is hard to recover.
 */
#include "../src/qnCameraParameterization.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

using namespace Quennel::MultiView;

namespace {
// Leaves commonFocalLength and sequence at their defaults; tests that need them set them on the
// result.
StructureAndMotionOptions options(bool metric, bool fixedFocal, bool fixedCentre, bool fixedRotation, unsigned motion)
{
    StructureAndMotionOptions o;
    o.metric = metric;
    o.fixedFocalLength = fixedFocal;
    o.fixedPosition = fixedCentre;
    o.fixedRotation = fixedRotation;
    o.motionType = motion;
    return o;
}

// A metric normalised camera: focal 1.3, the given axis-angle rotation, centre (0.4, -0.2, 1.5).
void solve(Camera& c, const Vector3& w, bool nodal)
{
    // The cast avoids an integer quotient: 1920 by 1080 must give 1.777..., not 1.
    const double aspect = static_cast<double>(c.box.width()) / c.box.height();
    Matrix34 P;
    composeFocalProjection(P, rotationFromAxisAngle(w), nodal ? Vector3(0, 0, 0) : Vector3(0.4, -0.2, 1.5), 1.3, aspect,
                           c.pixelAspect);
    c.setNormalisedProjection(P);
}
} // namespace

TEST(Parameterization, TypeFollowsTheOptions)
{
    // In the metric rows the count is the sum of the free parts: focal 1, rotation 3, centre 3.
    // Type 4 frees all of them for 7, type 9 drops the focal for 6, and type 12 keeps just the
    // centre for 3. Motion 0 removes the centre as well, which takes type 9 to type 10 with 3.
    struct Case {
        bool metric, focal, centre, rotation;
        unsigned motion;
        int type, parameters;
    } cases[] = {
        {false, false, false, false, 0, 1, 9}, {false, true, true, true, 2, 0, 12},
        {true, true, false, false, 1, 9, 6},   {true, true, false, false, 0, 10, 3},
        {true, true, true, true, 1, 13, 0},    {true, true, true, false, 1, 11, 3},
        {true, true, false, true, 1, 12, 3},   {true, false, false, false, 0, 5, 4},
        {true, false, false, false, 3, 4, 7},  {true, false, true, true, 1, 8, 1},
        {true, false, true, false, 1, 6, 4},   {true, false, false, true, 1, 7, 4},
    };
    Camera cam(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    for (const Case& k : cases) {
        const StructureAndMotionOptions o = options(k.metric, k.focal, k.centre, k.rotation, k.motion);
        EXPECT_EQ(o.getCameraParameterizationType(), k.type);
        const CameraParameterization p(cam, o);
        EXPECT_EQ(p.getNumberOfParameters(), k.parameters) << "type " << k.type;
    }
    // A shared focal length is not free per camera either, so it leads to the same type 9 as a
    // fixed one.
    StructureAndMotionOptions common;
    common.metric = true;
    common.commonFocalLength = true;
    common.motionType = 1;
    EXPECT_EQ(common.getCameraParameterizationType(), 9);
    // Types 2 and 3 have one value less than the 12 and 9 of types 0 and 1. A number outside the
    // known types has no parameters at all.
    EXPECT_EQ(CameraParameterization(cam, 2).getNumberOfParameters(), 11);
    EXPECT_EQ(CameraParameterization(cam, 3).getNumberOfParameters(), 8);
    EXPECT_EQ(CameraParameterization(cam, 42).getNumberOfParameters(), 0);
}

TEST(Parameterization, ParametersOfTheirProjectionComeBackForEveryType)
{
    const Vector3 rotations[] = {Vector3(0.1, -0.3, 0.2), Vector3(0.0, kPi, 0.0), Vector3(kPi, 0.0, 0.0)};
    for (const Vector3& w : rotations)
        for (int type = 0; type <= 13; ++type) {
            // These types have no place for a centre, neither free nor held, so their camera must
            // sit at the origin or the matrix comparison below would fail.
            const bool nodal = type == 1 || type == 3 || type == 5 || type == 10;
            Camera cam(0, Box2i{0, 0, 1919, 1079}, 0.0, 1.0f);
            // Must be set before solve(), which composes the projection with this value.
            cam.pixelAspect = 1.1;
            solve(cam, w, nodal);
            const CameraParameterization par(cam, type);
            const std::vector<double> p = par.getParameters(cam.normalisedMatrix.P);
            ASSERT_EQ(static_cast<int>(p.size()), par.getNumberOfParameters()) << type;
            // At a half turn, +pi and -pi about one axis are the same rotation. Comparing the
            // entries therefore also demands that packing picks the same sign both times.
            const std::vector<double> back = par.getParameters(par.getProjection(p));
            ASSERT_EQ(back.size(), p.size());
            for (std::size_t i = 0; i < p.size(); ++i)
                EXPECT_NEAR(back[i], p[i], 1e-9) << "type " << type << " entry " << i << " w " << w;
            // And the projection is the camera itself, up to scale for the matrix types.
            const Matrix34 P = par.getProjection(p);
            // A ratio of norms is positive, so this removes the scale but not the sign: a rebuilt
            // matrix of opposite sign would fail.
            const double s = cam.normalisedMatrix.P.frobenius_norm() / P.frobenius_norm();
            EXPECT_LT((cam.normalisedMatrix.P - s * P).frobenius_norm(), 1e-9) << "type " << type;
        }
}

TEST(Parameterization, AHalfTurnIsNotPackedAsNoTurn)
{
    Camera cam(0, Box2i{0, 0, 1919, 1079}, 0.0, 1.0f);
    solve(cam, Vector3(0.0, kPi, 0.0), false);
    const CameraParameterization par(cam, 9);
    // fabs because both axis directions describe the same half turn. The danger is a result of
    // zero: R minus its transpose vanishes for a half turn just as it does for the identity, and
    // only the diagonal tells them apart.
    EXPECT_NEAR(std::fabs(par.rotation[1]), kPi, 1e-9);
    const std::vector<double> p = par.getParameters(cam.normalisedMatrix.P);
    EXPECT_NEAR(std::fabs(p[1]), kPi, 1e-9);

    // The exact matrix diag(-1, 1, -1), as an even ring's opposite camera has it.
    Matrix33 R(0.0);
    // With exact zeros off the diagonal, no rounding residue hints at the axis. It has to come
    // from the diagonal, where (1 + R(i,i)) / 2 is the squared axis component: 0, 1, 0, hence the
    // y axis.
    R(0, 0) = R(2, 2) = -1.0;
    R(1, 1) = 1.0;
    Matrix34 P;
    composeFocalProjection(P, R, Vector3(0.1, 0.0, -2.0), 1.1, 1920.0 / 1080.0, 1.0);
    cam.setNormalisedProjection(P);
    // The four types that pack a rotation and still allow a centre away from the origin, as this P
    // has.
    for (int type : {4, 6, 9, 11}) {
        const CameraParameterization exact(cam, type);
        const std::vector<double> q = exact.getParameters(P);
        const Matrix34 back = exact.getProjection(q);
        const double s = P.frobenius_norm() / back.frobenius_norm();
        EXPECT_LT((P - s * back).frobenius_norm(), 1e-9) << type;
        EXPECT_NEAR(std::fabs(exact.rotation[1]), kPi, 1e-12) << type;
    }
}

TEST(Parameterization, StoredValuesAndTheFocalChoices)
{
    Sequence seq;
    Camera* root = seq.addCamera(0, Box2i{0, 0, 1999, 999}, 0.0, 1.0f, 1.0f);
    Camera* cam = seq.addCamera(1, Box2i{0, 0, 1999, 999}, 0.0, 1.0f, 1.0f);
    solve(*cam, Vector3(0.2, 0.1, 0.0), false);
    Matrix34 P;
    composeFocalProjection(P, rotationFromAxisAngle(Vector3(0, 0, 0)), Vector3(0, 0, 0), 0.7, 2.0, 1.0);
    root->setNormalisedProjection(P);
    seq.setRootCamera(root);
    // Has no effect until fixedFocalLength is set: the next check still expects 1.3 from the
    // camera's own matrix.
    cam->knownFocalLength = 1000.0;

    StructureAndMotionOptions o = options(true, false, false, false, 1);
    o.sequence = &seq;
    EXPECT_NEAR(CameraParameterization(*cam, o).focal, 1.3, 1e-12);
    o.commonFocalLength = true;
    EXPECT_NEAR(CameraParameterization(*cam, o).focal, 0.7, 1e-12);
    o.fixedFocalLength = true; // wins over the root camera
    const CameraParameterization known(*cam, o);
    EXPECT_DOUBLE_EQ(known.focal, 1.0);
    // Box corners are inclusive, so 1999 and 999 mean 2000 by 1000.
    EXPECT_DOUBLE_EQ(known.imageAspect, 2.0);
    EXPECT_NEAR(known.centre[0], 0.4, 1e-12);
    EXPECT_NEAR(known.rotation[0], 0.2, 1e-12);

    // Type 13 holds everything and rebuilds from the stored values.
    o.fixedPosition = o.fixedRotation = true;
    const CameraParameterization held(*cam, o);
    EXPECT_EQ(held.type, 13);
    EXPECT_TRUE(held.getParameters(cam->normalisedMatrix.P).empty());
    // Uses focal 1.0, the known value, and not the 1.3 in the camera's matrix: with type 13 the
    // rebuilt projection follows the stored values, whatever matrix was solved.
    Matrix34 expected;
    composeFocalProjection(expected, rotationFromAxisAngle(Vector3(0.2, 0.1, 0.0)), Vector3(0.4, -0.2, 1.5), 1.0, 2.0,
                           1.0);
    EXPECT_LT((held.getProjection({}) - expected).frobenius_norm(), 1e-12);

    const Matrix44 pose = held.getPose({});
    EXPECT_EQ(pose(3, 3), 1.0);
    // The pose maps X to R X + t, and the centre C must land on zero, which gives t = -R C.
    const Vector3 t = -(rotationFromAxisAngle(Vector3(0.2, 0.1, 0.0)) * Vector3(0.4, -0.2, 1.5));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(pose(i, 3), t[i], 1e-12);
}

TEST(Parameterization, VectorCopiesOfTheFullMatrix)
{
    Matrix34 P;
    for (int i = 0; i < 12; ++i)
        P(i / 4, i % 4) = i + 1;
    const std::vector<double> v = CameraParameterization::projectionToVector(P);
    // Entry 4 is P(1, 0) = 5 when rows are stored one after another; column order would put P(1,
    // 1) = 6 there.
    EXPECT_EQ(v[4], 5.0);
    EXPECT_EQ(CameraParameterization::vectorToProjection(v), P);
}
