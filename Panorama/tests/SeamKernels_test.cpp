#include <gtest/gtest.h>

#include <cmath>

#include <vnl/vnl_cross.h>

#include "Panorama/PairRotation.h"
#include "Panorama/SeamKernels.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "StitchTestSupport.h"
#include "Base/qnAngles.h"

namespace {

using namespace stitchtest;
using namespace Qir::ImageStitcher;

using Quennel::Base::kPiF;

class SeamKernels : public StitchTest {};

// The viewing direction R (0, 0, -1) has longitude -yaw and latitude pitch.
CameraParameters atLongitude(float degrees, float latitude = 0.f)
{
    CameraParameters c;
    c.setRotation(latitude, -degrees, 0.f);
    return c;
}

TEST_F(SeamKernels, DivideByWeightZeroesTinyWeightsAndDividesOthers)
{
    for (int n = 1; n <= 4; ++n) {
        const Box box(2, 1, 6, 4);
        Image weight = make(box, 1, [](int x, int, int) { return x < 4 ? 1e-6f : 2.f; });
        Image value = make(box, n, [](int x, int y, int c) { return float(x + 10 * y + 100 * c) + 1.f; });
        divideByWeight(weight, value);
        for (int c = 0; c < n; ++c)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) {
                    const float expected = x < 4 ? 0.f : (float(x + 10 * y + 100 * c) + 1.f) / 2.f;
                    ASSERT_EQ(at(value, x, y, c), expected) << n << " channels at " << x << "," << y << "," << c;
                }
    }
}

TEST_F(SeamKernels, ResampleLevelBlursOnlyBelowScale099)
{
    const Image source = random(Box(0, 0, 64, 32), 1, 7);
    // Same size at 0.99: no blur, the resample of equal boxes is a copy.
    Image same = blank(source.box(), 1);
    resampleLevel(source, same, 0.99f, 1.5f);
    EXPECT_EQ(maxAbsDifference(same, source), 0.f);

    // 0.5 with sigma 1.5 between widths 2048 and 1024: a sigma-1.5 blur, then the plain resample.
    const Image big = random(Box(0, 0, 2048, 16), 1, 9);
    Image half = blank(Box(0, 0, 1024, 8), 1);
    resampleLevel(big, half, 0.5f, 1.5f);
    Image blurred = blank(big.box(), 1);
    Qir::ImageOps::gaussianBlur(big, blurred, Qir::ImageOps::gaussianRadius(1.5f), 1.5f);
    Image expected = blank(half.box(), 1);
    resampleLatLong(blurred, expected, false);
    EXPECT_LT(maxAbsDifference(half, expected), 1e-6f);
    // The blur follows the widths, not the scale argument: 0.9 between the
    // same widths blurs as much.
    Image byWidths = blank(half.box(), 1);
    resampleLevel(big, byWidths, 0.9f, 1.5f);
    EXPECT_LT(maxAbsDifference(byWidths, expected), 1e-6f);
    // A destination wider than the source has nothing to blur away: the
    // plain resample, not a NaN image.
    const Image narrow = random(Box(0, 0, 16, 8), 1, 4);
    Image wide = blank(Box(0, 0, 32, 16), 1), wideExpected = blank(wide.box(), 1);
    resampleLevel(narrow, wide, 0.5f, 1.5f);
    resampleLatLong(narrow, wideExpected, false);
    EXPECT_EQ(maxAbsDifference(wide, wideExpected), 0.f);
    EXPECT_FALSE(std::isnan(at(wide, 5, 5)));
    // And it did blur: the unblurred resample differs.
    Image plain = blank(half.box(), 1);
    resampleLatLong(big, plain, false);
    EXPECT_GT(maxAbsDifference(half, plain), 0.05f);
}

TEST_F(SeamKernels, EdgeAwareResamplingKeepsJumpsAndWrapsLongitude)
{
    // A map row 0.1 0.2 ... 0.9 0.0 wraps: the last column reads column 0 past it.
    const int w = 10;
    const Image map = make(Box(0, 0, w, 1), 1, [](int x, int, int) { return x == w - 1 ? 0.95f : 0.1f * x; });
    Image twice = blank(Box(0, 0, 2 * w, 1), 1);
    resampleLatLong(map, twice, true);
    // Destination x maps to 0.5 x - 0.25.
    // x = 3: p = 1.25 -> 0.1 * 0.75 + 0.2 * 0.25 (no jump, a blend).
    EXPECT_NEAR(at(twice, 3, 0), 0.125f, 1e-6f);
    // x = 17: p = 8.25, between 0.8 and 0.95: blended.
    EXPECT_NEAR(at(twice, 17, 0), 0.8f * 0.75f + 0.95f * 0.25f, 1e-6f);
    // x = 19: p = 9.25 between column 9 (0.95) and column 0 (0.0): a jump, the nearer sample (column 9).
    EXPECT_EQ(at(twice, 19, 0), 0.95f);
    // x = 0: p = -0.25 wraps to 9.75: nearer is column 0.
    EXPECT_EQ(at(twice, 0, 0), 0.f);
    // The plain form clamps instead and blends.
    Image plain = blank(twice.box(), 1);
    resampleLatLong(map, plain, false);
    EXPECT_EQ(at(plain, 19, 0), 0.95f);
    EXPECT_NEAR(at(plain, 1, 0), 0.025f, 1e-6f);
}

TEST_F(SeamKernels, BandLimitsWrapAcrossTheBackAndFollowTheirFalloff)
{
    const float W = 360.f;
    const int H = 12;
    Image band = blank(Box(0, 0, 2, H), 1);
    StereoParameters none;
    float centre = 0.f;
    computeStereoBandLimits(band, atLongitude(-170.f), atLongitude(170.f), none, centre, W);
    EXPECT_NEAR(centre, W, 1e-3f);
    // Zero eye separation: the offsets themselves on every row, wrapped
    // across the back of the panorama.
    for (int y = 0; y < H; ++y) {
        EXPECT_NEAR(at(band, 0, y), W / 36.f, 1e-3f) << y;
        EXPECT_NEAR(at(band, 1, y), -W / 36.f, 1e-3f) << y;
    }
    const CameraParameters a = atLongitude(-30.f), b = atLongitude(30.f);
    // P the falloff value the kernel must use; both record values are set,
    // so that a kernel reading the other one (or type 0 reading the
    // separation falloff) shows.
    struct Case {
        int type;
        float E, C, P;
    } cases[] = {{StereoParameters::eCosineFalloff, 0.3f, 0.2f, 2.f},
                 {StereoParameters::eNoFalloff, 0.3f, 0.2f, 0.f},
                 {StereoParameters::eLinearFalloff, 0.4f, 0.1f, 0.5f}};
    for (const Case& k : cases) {
        StereoParameters s;
        s.setFalloffType(k.type);
        s.setEyeSeparation(k.E);
        s.setConvergenceAngle(k.C);
        s.setStartAngle(k.type == StereoParameters::eLinearFalloff ? k.P : 0.9f);
        s.setSeparationFalloff(k.type == StereoParameters::eCosineFalloff ? k.P : 3.f);
        Image zero = blank(band.box(), 1), with = blank(band.box(), 1);
        float c0 = 0.f, c1 = 0.f;
        computeStereoBandLimits(zero, a, b, StereoParameters(), c0, W);
        computeStereoBandLimits(with, a, b, s, c1, W);
        for (int y : {0, 3, H / 2, H - 1}) { // H / 2: inside the linear start angle
            float f;
            if (k.type == StereoParameters::eLinearFalloff) {
                const float l = y * kPiF / H - (H - 1) * (kPiF / 2) / H;
                f = std::fabs(l) >= k.P ? (std::fabs(l) - kPiF / 2) / (k.P - kPiF / 2) : 1.f;
            } else {
                f = std::pow(std::sin((y + 0.5f) * kPiF / H), k.P);
            }
            const float v = std::asin(k.E * f * std::cos(k.C)) * W / (2 * kPiF);
            EXPECT_NEAR(at(with, 0, y), at(zero, 0, y) + v, 1e-3f) << k.type << " row " << y;
            EXPECT_NEAR(at(with, 1, y), at(zero, 1, y) + v, 1e-3f) << k.type << " row " << y;
        }
    }
}

TEST_F(SeamKernels, StereoSeamWeightsFollowTheBand)
{
    const int w = 40, h = 3;
    // Row 0: a band too narrow to blend (|R - L| <= 0.5); rows 1, 2: from 10 to 20.
    Image band = make(Box(0, 0, 2, h), 1, [](int x, int y, int) { return y == 0 ? 5.f + 0.5f * x : 10.f + 10.f * x; });
    Image a = blank(Box(0, 0, w, h), 1), b = blank(Box(0, 0, w, h), 1);
    // Centre 0.5 makes t = x up to w/2; beyond it t wraps to x - w.
    computeStereoSeamWeights(band, a, b, 0.5f);
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(at(a, x, 0), 0.5f);
        const float t = x > w / 2 ? float(x - w) : float(x);
        const float s = (t - 10.f) / 10.f;
        const float expected = s <= 0.f ? 1.f : (s >= 1.f ? 0.f : (std::cos(kPiF * s) + 1.f) / 2.f);
        EXPECT_NEAR(at(a, x, 1), expected, 1e-6f) << x;
        EXPECT_NEAR(at(a, x, 1) + at(b, x, 1), 1.f, 1e-6f);
    }
}

TEST_F(SeamKernels, DistanceWeightsGoFromOneAtAToZeroAtB)
{
    const int w = 72, h = 36;
    // Directions at pixel centres: longitude (x + 0.5) 2 pi / w - pi.
    const float lonA = (18 + 0.5f) * 2 * kPiF / w - kPiF, lonB = (42 + 0.5f) * 2 * kPiF / w - kPiF;
    const float lat = (18 + 0.5f) * kPiF / h - kPiF / 2;
    CameraParameters a, b;
    a = atLongitude(lonA * 180.f / kPiF, lat * 180.f / kPiF);
    b = atLongitude(lonB * 180.f / kPiF, lat * 180.f / kPiF);
    ASSERT_NEAR(a.directionAngles()[0], lonA, 1e-4f);
    ASSERT_NEAR(a.directionAngles()[1], lat, 1e-4f);
    Image wa = blank(Box(0, 0, w, h), 1), wb = blank(Box(0, 0, w, h), 1);
    computeDistanceWeights(wa, wb, a, b);
    EXPECT_NEAR(at(wa, 18, 18), 1.f, 1e-4f);
    EXPECT_NEAR(at(wa, 42, 18), 0.f, 1e-4f);
    for (int y = 0; y < h; y += 5)
        for (int x = 0; x < w; x += 7)
            ASSERT_NEAR(at(wa, x, y) + at(wb, x, y), 1.f, 1e-6f);
    // Equal directions: no distance to divide by, an even share.
    computeDistanceWeights(wa, wb, a, a);
    for (int y = 0; y < h; y += 5)
        for (int x = 0; x < w; x += 7) {
            ASSERT_EQ(at(wa, x, y), 0.5f);
            ASSERT_EQ(at(wb, x, y), 0.5f);
        }
}

void expectNear(const Matrix3f& a, const Matrix3f& b, float tol)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), tol) << r << "," << c;
}

TEST_F(SeamKernels, RotationBetweenDirections)
{
    Matrix3f id;
    id.set_identity();
    const Vector3f a = Vector3f(0.3f, -0.5f, 0.8f).normalize();
    expectNear(rotationBetween(a, a), id, 1e-6f);
    const Matrix3f half = rotationBetween(a, -a);
    const Vector3f turned = half * a;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(turned[i], -a[i], 1e-5f);
    // A proper rotation (det 1, orthonormal) by a half turn: trace -1.
    EXPECT_NEAR(half(0, 0) + half(1, 1) + half(2, 2), -1.f, 1e-5f);
    expectNear(half * half.transpose(), id, 1e-5f);
    const Vector3f b = Vector3f(-0.2f, 0.9f, 0.1f).normalize();
    const Vector3f onto = rotationBetween(a, b) * a;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(onto[i], b[i], 1e-5f);
}

TEST_F(SeamKernels, PairFrameTurnsMeanAndNormalOntoTheAxes)
{
    const Vector3f ra(0.f, -30.f, 0.f), rb(0.f, 30.f, 0.f);
    const Matrix3f p = rotationFromAngles(pairFrameAngles(ra, rb, false));
    const Vector3f dA = rotationFromAngles(ra) * Vector3f(0.f, 0.f, -1.f);
    const Vector3f dB = rotationFromAngles(rb) * Vector3f(0.f, 0.f, -1.f);
    const Vector3f mean = p * ((dA + dB) / 2.f).normalize();
    EXPECT_NEAR(mean[0], 0.f, 1e-5f);
    EXPECT_NEAR(mean[1], 0.f, 1e-5f);
    EXPECT_NEAR(mean[2], -1.f, 1e-5f);
    const Vector3f normal = p * vnl_cross_3d(dA, dB).normalize();
    EXPECT_NEAR(normal[0], 1.f, 1e-5f);
    EXPECT_NEAR(normal[1], 0.f, 1e-5f);
    EXPECT_NEAR(normal[2], 0.f, 1e-5f);
}

TEST_F(SeamKernels, AnglesRoundTripIncludingTheGimbalBranch)
{
    for (const Vector3f& v : {Vector3f(10.f, 20.f, 30.f), Vector3f(-45.f, 170.f, -60.f), Vector3f(0.f, 0.f, 0.f)}) {
        const Vector3f back = anglesFromRotation(rotationFromAngles(v));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], v[i], 1e-3f) << i;
    }
    // At x = 90 y and z turn about the same axis: y comes back 0, z takes
    // the difference, and the rotation is the same.
    const Vector3f g(90.f, 20.f, 50.f);
    const Vector3f back = anglesFromRotation(rotationFromAngles(g));
    EXPECT_EQ(back[0], 90.f);
    EXPECT_EQ(back[1], 0.f);
    EXPECT_NEAR(back[2], 30.f, 1e-3f);
    expectNear(rotationFromAngles(back), rotationFromAngles(g), 1e-5f);
    const Vector3f v(1.f, 2.f, 3.f);
    const Vector3f w(-4.f, 0.5f, 2.f);
    const Vector3f k = crossProductMatrix(v) * w, c = vnl_cross_3d(v, w);
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(k[i], c[i]);
}

} // namespace
