/*
 * Checks the sphere geometry against hand-worked pixels, directions and turns. Quaternions and
 * vectors are compared component by component within a tolerance, and most drag and arc checks go
 * through the effect of the turn on a direction. Image sizes and positions are chosen so that
 * expected values can be worked out from the pixel-centre formulas.
 */
#include <MouseRotate/LatLongRotation.h>

#include <gtest/gtest.h>

#include <cmath>
#include "Base/qnAngles.h"

using namespace Quennel::Research;
using Norv::Image::Quaternion;
using Norv::Image::Vector3;

namespace {

using Quennel::Base::kPi;

// Compares signs too: q and -q are the same turn but fail here, so the expected value must have
// the sign the code produces.
void expectQuaternionNear(const Quaternion& a, const Quaternion& b, double tol = 1e-6)
{
    EXPECT_NEAR(a.w, b.w, tol);
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

void expectVectorNear(const Vector3& a, const Vector3& b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

TEST(EulerQuaternion, EachOrderAppliesItsFirstLetterFirst)
{
    // Three different non-zero angles, so that exchanging two factors changes the product and a
    // mixed-up order shows.
    const float x = 0.3f, y = -0.7f, z = 1.1f;
    const Quaternion X = axisRotation(x, 1, 0, 0), Y = axisRotation(y, 0, 1, 0), Z = axisRotation(z, 0, 0, 1);
    const Quaternion expected[6] = {Z * Y * X, Y * Z * X, Z * X * Y, X * Z * Y, Y * X * Z, X * Y * Z};
    for (int order = 0; order < 6; ++order) {
        SCOPED_TRACE(order);
        expectQuaternionNear(quaternionFromEulerAngles(order, x, y, z), expected[order]);
    }
}

TEST(EulerQuaternion, UnknownOrderAndZeroAnglesGiveTheIdentity)
{
    expectQuaternionNear(quaternionFromEulerAngles(6, 1, 2, 3), Quaternion());
    expectQuaternionNear(quaternionFromEulerAngles(-1, 1, 2, 3), Quaternion());
    for (int order = 0; order < 6; ++order)
        expectQuaternionNear(quaternionFromEulerAngles(order, 0, 0, 0), Quaternion());
}

TEST(LatLongPixels, CentreLooksAlongMinusZAndThreeQuartersAlongPlusX)
{
    const float w = 400, h = 200;
    // 2 * 199.5 + 1 - 400 is 0, hence longitude 0; at 299.5 the same sum is 200, and 200 pi / 400
    // is a quarter turn.
    expectVectorNear(latLongPixelToDirection({199.5f, 99.5f}, w, h), {0, 0, -1});
    expectVectorNear(latLongPixelToDirection({299.5f, 99.5f}, w, h), {1, 0, 0});
    // Rows count upward: the top row looks up.
    EXPECT_GT(latLongPixelToDirection({10, 199}, w, h).y, 0.99f);
    EXPECT_LT(latLongPixelToDirection({10, 0}, w, h).y, -0.99f);
}

TEST(LatLongPixels, PixelToDirectionAndBackRoundTrips)
{
    const float w = 360, h = 180;
    // Covers both edge columns and rows close to the poles. There the horizontal components shrink
    // with cos(lat), so rounding costs more of the longitude, which the tolerance in pixels allows
    // for.
    for (float x : {0.f, 17.f, 179.f, 250.5f, 359.f})
        for (float y : {3.f, 90.f, 176.f}) {
            const PixelPosition p = directionToLatLongPixel(latLongPixelToDirection({x, y}, w, h), w, h);
            EXPECT_NEAR(p.x, x, 2e-3f);
            EXPECT_NEAR(p.y, y, 2e-3f);
        }
}

TEST(LatLongPixels, DirectionNeedNotBeUnitLength)
{
    const PixelPosition p = directionToLatLongPixel({0, 0, -5}, 100, 50);
    // Longitude and latitude are both 0, giving (100 - 1) / 2 and (50 - 1) / 2.
    EXPECT_NEAR(p.x, 49.5f, 1e-4f);
    EXPECT_NEAR(p.y, 24.5f, 1e-4f);
}

TEST(ShortestArc, EqualOppositeAndGeneralDirections)
{
    // The lengths differ, but after normalizing the dot product is 1, which takes the identity
    // branch.
    expectQuaternionNear(shortestArcRotation({0, 0, -1}, {0, 0, -2}), Quaternion());
    const Quaternion half = shortestArcRotation({1, 0, 0}, {-1, 0, 0});
    EXPECT_NEAR(half.w, 0, 1e-9);
    EXPECT_NEAR(half.x, 0, 1e-9); // the axis is perpendicular to the first direction
    // Only the length of the y and z part is checked, since a half turn about another
    // perpendicular axis would be equally valid.
    EXPECT_NEAR(std::sqrt(half.y * half.y + half.z * half.z), 1, 1e-6);
    const Quaternion q = shortestArcRotation({1, 0, 0}, {0, 1, 0});
    expectVectorNear(q.rotate({1, 0, 0}), {0, 1, 0});
}

TEST(DragRotation, TurnsTheGrabbedPointOntoTheMouse)
{
    const float w = 512, h = 256;
    const PixelPosition cases[][2] = {
        {{100, 128}, {300, 128}}, {{256, 100}, {256, 160}}, {{40, 30}, {480, 200}}, {{500, 10}, {3, 250}}};
    // The cases are a purely horizontal drag, a purely vertical one, a mixed one, and one running
    // from near one pole to near the other across most of the width.
    for (const auto& c : cases) {
        const Quaternion q = latLongDragRotation(c[0], c[1], w, h);
        expectVectorNear(q.rotate(latLongPixelToDirection(c[0], w, h)), latLongPixelToDirection(c[1], w, h), 2e-5f);
    }
}

TEST(DragRotation, SamePointGivesTheIdentity)
{
    expectQuaternionNear(latLongDragRotation({33, 71}, {33, 71}, 200, 100), Quaternion(), 1e-7);
}

TEST(DragRotation, HorizontalDragOfAQuarterWidthIsAQuarterTurnAboutY)
{
    const Quaternion q = latLongDragRotation({100, 50}, {150, 50}, 200, 100);
    // The longitudes are pi / 200 and 101 pi / 200. With no tilt between them the two Y turns
    // merge into one of minus their difference, pi / 2.
    expectQuaternionNear(q, axisRotation(-kPi / 2, 0, 1, 0));
}
