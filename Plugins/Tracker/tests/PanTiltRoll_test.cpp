// The rotation from role tracks against turns made in the test.
#include <Tracker/PanTiltRoll.h>

#include <Base/qnAngles.h>
#include <MouseRotate/LatLongRotation.h>

#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Quaternion.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Norv::Image;
using Quennel::Base::kPi;
using Quennel::Research::directionToLatLongPixel;
using Quennel::Research::latLongPixelToDirection;

constexpr int W = 2048, H = 1024;

double radians(double d) { return d * kPi / 180; }

// The render's matrix of (pan, tilt, roll) degrees.
Quaternion renderTurn(const double ptr[3])
{
    Matrix4 m;
    m.rotateZ(float(radians(ptr[2])));
    m.rotateX(float(radians(-ptr[1])));
    m.rotateY(float(radians(ptr[0])));
    return Quaternion(m);
}

double angleBetweenDegrees(const Quaternion& a, const Quaternion& b)
{
    const double d = std::min(1.0, std::fabs(a.dot(b)) / (a.norm() * b.norm()));
    return 2 * std::acos(d) * 180 / kPi;
}

// Where turn takes the pixel (x, y).
Quennel::Research::PixelPosition turned(const Quaternion& turn, double x, double y)
{
    const Vector3 d = turn.rotate(latLongPixelToDirection({float(x), float(y)}, float(W), float(H)));
    return directionToLatLongPixel(d, float(W), float(H));
}

TEST(PanTiltRoll, OnePanTrackTurnedTenDegrees)
{
    const double x0 = W / 2.0 - 0.5, y0 = H / 2.0 - 0.5, dx = 10.0 / 360 * W;
    for (bool stabilize : {true, false}) {
        RoleTrackPoints t;
        t.pan = true;
        // Stabilising goes from the current frame to the reference.
        t.fromX = stabilize ? x0 + dx : x0;
        t.toX = stabilize ? x0 : x0 + dx;
        t.fromY = t.toY = y0;
        const RoleRotation r = rotationFromRoleTracks({t}, W, H, stabilize);
        EXPECT_EQ(r.panCount, 1);
        EXPECT_NEAR(std::fabs(r.panTiltRoll[0]), 10.0, 1e-3);
        EXPECT_NEAR(r.panTiltRoll[1], 0.0, 1e-4);
        EXPECT_NEAR(r.panTiltRoll[2], 0.0, 1e-4);
        EXPECT_NEAR(r.panTiltPosition[0], t.fromX * stabilize + t.toX * !stabilize, 1e-2);
    }
    RoleTrackPoints s, m;
    s.pan = m.pan = true;
    s.fromX = m.toX = x0 + dx;
    s.toX = m.fromX = x0;
    s.fromY = s.toY = m.fromY = m.toY = y0;
    EXPECT_NEAR(rotationFromRoleTracks({s}, W, H, true).panTiltRoll[0],
                -rotationFromRoleTracks({m}, W, H, false).panTiltRoll[0], 1e-6);
}

TEST(PanTiltRoll, ZeroAtTheReference)
{
    RoleTrackPoints t;
    t.pan = t.tilt = true;
    t.fromX = t.toX = 700;
    t.fromY = t.toY = 400;
    RoleTrackPoints r;
    r.roll = true;
    r.fromX = r.toX = 1500;
    r.fromY = r.toY = 520;
    const RoleRotation rot = rotationFromRoleTracks({t, r}, W, H, true);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(rot.panTiltRoll[i], 0.0, 1e-4);
}

struct TurnCase {
    double pan, tilt, roll; // the known turn, as the render reads it
    double trackX, trackY;  // the pan and tilt track at the reference
    double rollX, rollY;    // the roll track at the reference
};

class PanTiltRollTurn : public testing::TestWithParam<TurnCase> {};

TEST_P(PanTiltRollTurn, RecoversAKnownTurn)
{
    const TurnCase c = GetParam();
    const double known[3] = {c.pan, c.tilt, c.roll};
    const Quaternion q = renderTurn(known);
    // The frame shows the reference turned by q; stabilising must give q back.
    const auto p = turned(q, c.trackX, c.trackY);
    const auto rp = turned(q, c.rollX, c.rollY);
    RoleTrackPoints t;
    t.pan = t.tilt = true;
    t.fromX = p.x;
    t.fromY = p.y;
    t.toX = c.trackX;
    t.toY = c.trackY;
    RoleTrackPoints r;
    r.roll = true;
    r.fromX = rp.x;
    r.fromY = rp.y;
    r.toX = c.rollX;
    r.toY = c.rollY;
    const RoleRotation rot = rotationFromRoleTracks({t, r}, W, H, true);
    EXPECT_LT(angleBetweenDegrees(renderTurn(rot.panTiltRoll), q), 0.01)
        << rot.panTiltRoll[0] << " " << rot.panTiltRoll[1] << " " << rot.panTiltRoll[2];
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(rot.panTiltRoll[i], known[i], 0.01) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, PanTiltRollTurn,
                         testing::Values(
                             // Tracks where the reference orientation is the identity.
                             TurnCase{12, 6, 4, W / 2.0 - 0.5, H / 2.0 - 0.5, W / 4.0 - 0.5, H / 2.0 - 0.5},
                             // Off the centre, and a roll track on the other side: the reference
                             // orientation is no longer the identity.
                             TurnCase{12, 6, 4, 1100, 560, 3 * W / 4.0 - 0.5, H / 2.0 - 0.5},
                             TurnCase{-16.5, 8.25, -5.5, 980, 470, 480, 530}, TurnCase{0, 0, 0, 1024, 512, 512, 512}));

TEST(PanTiltRoll, NoRoleTracksGiveNoTurn)
{
    const RoleRotation r = rotationFromRoleTracks({}, W, H, true);
    EXPECT_EQ(r.panCount + r.tiltCount + r.rollCount, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(r.panTiltRoll[i], 0.0, 1e-9);
}

} // namespace
