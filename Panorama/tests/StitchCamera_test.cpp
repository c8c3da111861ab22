#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Panorama/PairRotation.h"
#include "Panorama/StitchCamera.h"
#include "Qir/Testing.h"
#include "StitchTestSupport.h"

namespace {

using namespace stitchtest;
using namespace Qir::ImageStitcher;
using Qir::ImageProjection::eLatLong;

class StitchRecords : public StitchTest {};

TEST_F(StitchRecords, AnalysisBoxRoundsTheScaledSize)
{
    struct Case {
        int w, h;
        Box expected;
    } cases[] = {{1920, 1080, Box(0, 0, 192, 108)}, {1925, 1075, Box(0, 0, 193, 108)}};
    for (const Case& k : cases) {
        StitchCamera camera(0, eLatLong);
        camera.setInputSize(k.w, k.h);
        camera.setAnalysisScale(0.1f);
        EXPECT_EQ(camera.analysisBox(), k.expected) << k.w << "x" << k.h;
        EXPECT_EQ(camera.inputBox(), Box(0, 0, k.w, k.h));
        EXPECT_TRUE(camera.isValid());
        // Displacement fields in, normalised maps out, into an image of the input size.
        camera.prepareVectorProjector();
        EXPECT_EQ(camera.vectorProjector().inputMode(), 1);
        EXPECT_EQ(camera.vectorProjector().outputMode(), 0);
        EXPECT_EQ(camera.vectorProjector().size(), decltype(camera.vectorProjector().size())({k.w, k.h}));
    }
    StitchCamera unusable(-1, eLatLong);
    unusable.setInputSize(10, 10);
    unusable.setAnalysisScale(1.f);
    EXPECT_FALSE(unusable.isValid());
}

TEST_F(StitchRecords, KeyFrameListsResetAndIgnoreIndicesBeyondThem)
{
    StitchCamera camera(2, eLatLong);
    camera.setKeyFrameCount(2);
    const ImagePtr image = std::make_shared<Image>(filled(Box(0, 0, 2, 2), 2, 1.f));
    camera.setKeyFrameVectors(0, image);
    camera.setKeyFrameValidity(1, image);
    camera.setKeyFrameWeight(1, image);
    EXPECT_EQ(camera.keyFrameVectors(0), image);
    camera.setKeyFrameCount(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(camera.keyFrameVectors(i));
        EXPECT_FALSE(camera.keyFrameValidity(i));
        EXPECT_FALSE(camera.keyFrameWeight(i));
    }
    camera.setKeyFrameWeight(5, image); // ignored
    EXPECT_FALSE(camera.keyFrameWeight(5));
    EXPECT_FALSE(camera.keyFrameWeightOnDevice(5, cpu()));
    camera.setKeyFrameWeight(2, image);
    const ImagePtr onCpu = camera.keyFrameWeightOnDevice(2, cpu());
    ASSERT_TRUE(onCpu);
    EXPECT_EQ(*onCpu, *image); // already there: the same pixels
    EXPECT_TRUE(camera.isOutside({0, 1, 3}));
    EXPECT_FALSE(camera.isOutside({2}));
}

TEST_F(StitchRecords, PairOrderFollowsTheForwardFlag)
{
    StitchCameraPair pair(1, 4, eLatLong);
    EXPECT_EQ(pair.firstCamera(), 1);
    EXPECT_EQ(pair.secondCamera(), 4);
    EXPECT_EQ(pair.firstScore(), FLT_MAX);
    EXPECT_FALSE(pair.isValid());
    pair.setForward(0);
    EXPECT_EQ(pair.firstCamera(), 4);
    EXPECT_EQ(pair.secondCamera(), 1);
    EXPECT_TRUE(pair.isOutside({1, 2}));
    EXPECT_FALSE(pair.isOutside({1, 4}));
    EXPECT_TRUE(pair.involves(4));
    pair.setOverlapBox(Box(10, 5, 14, 25));
    EXPECT_TRUE(pair.isValid());
    EXPECT_TRUE(pair.isNarrow());
    EXPECT_EQ(pair.overlapSize(), Box(0, 0, 4, 20));
    pair.setRoles(6);
    EXPECT_TRUE(pair.hasRole(2));
    EXPECT_TRUE(pair.hasRole(4));
    EXPECT_FALSE(pair.hasRole(1));

    // projectFirst goes through projector B once forward is cleared: give the
    // two cameras different directions and compare with projectB.
    // Fisheye cameras (a lat-long camera's pose is not used by its projection).
    CameraParameters a, b;
    a.setRotation(0.f, -20.f, 0.f);
    b.setRotation(0.f, 20.f, 0.f);
    pair.setFirstCameraParameters(a);
    pair.setSecondCameraParameters(b);
    pair.setDevices(cpu(), cpu());
    pair.setGeometry(Box(0, 0, 64, 32), Box(0, 0, 64, 32), Box(0, 0, 64, 32));
    pair.setOverlapBox(Box(0, 0, 64, 32));
    const Image source = random(Box(0, 0, 64, 32), 1, 3);
    Image first = blank(Box(0, 0, 64, 32), 1), viaA = blank(first.box(), 1), viaB = blank(first.box(), 1);
    pair.projectFirst(source, first);
    pair.projectA(source, viaA);
    pair.projectB(source, viaB);
    EXPECT_EQ(maxAbsDifference(first, viaB), 0.f);
    EXPECT_GT(maxAbsDifference(first, viaA), 0.1f);
}

TEST_F(StitchRecords, SetGeometryPlacesThePairInItsFrame)
{
    // Two cameras of no symmetry: the pair rotation is the pair frame of A's
    // then B's rotation, shared with both projectors over the sphere's other
    // values; the projectors get the camera sizes in and the analysis size
    // out; the rotation carries displacement fields both ways.
    const Vector3f ra(5.f, -25.f, 0.f), rb(-5.f, 30.f, 10.f);
    CameraParameters a, b;
    a.setRotation(ra[0], ra[1], ra[2]);
    b.setRotation(rb[0], rb[1], rb[2]);
    StitchCameraPair pair(0, 1, eLatLong);
    pair.setFirstCameraParameters(a);
    pair.setSecondCameraParameters(b);
    SphereParameters sphere;
    sphere.setRadius(3.f, 5.f, 7.f);
    pair.setSphereParameters(sphere);
    pair.setDevices(cpu(), cpu());
    pair.setGeometry(Box(0, 0, 64, 32), Box(0, 0, 48, 24), Box(0, 0, 40, 20));

    const Vector3f expected = pairFrameAngles(ra, rb, false);
    const Vector3f swapped = pairFrameAngles(rb, ra, false);
    ASSERT_GT(std::fabs(expected[0] - swapped[0]) + std::fabs(expected[1] - swapped[1]) +
                  std::fabs(expected[2] - swapped[2]),
              1.f);
    for (const SphereParameters* s :
         {&pair.projectorA().sphere(), &pair.projectorB().sphere(), &pair.pairRotation().sphere()}) {
        EXPECT_NEAR(s->rotation().x, expected[0], 1e-4f);
        EXPECT_NEAR(s->rotation().y, expected[1], 1e-4f);
        EXPECT_NEAR(s->rotation().z, expected[2], 1e-4f);
        EXPECT_EQ(s->radius(), sphere.radius());
    }
    using IntPair = decltype(pair.projectorA().inputSize());
    EXPECT_EQ(pair.projectorA().inputSize(), IntPair({64, 32}));
    EXPECT_EQ(pair.projectorB().inputSize(), IntPair({48, 24}));
    EXPECT_EQ(pair.projectorA().outputSize(), IntPair({40, 20}));
    EXPECT_EQ(pair.projectorB().outputSize(), IntPair({40, 20}));
    EXPECT_EQ(pair.pairRotation().inputMode(), 1);
    EXPECT_EQ(pair.pairRotation().outputMode(), 1);
}

// Carrying a field that lives in the overlap box back to camera space over
// only the part that sees the overlap gives, wherever the carried mask is
// not 0, exactly what the whole-grid carry gives; the mask is 0 elsewhere.
// The projectors' corrected maps made over the overlap project into it
// exactly as whole maps do.
TEST_F(StitchRecords, OverlapOnlyCarriesAndMapsMatchTheWholeGrid)
{
    const Box grid(0, 0, 48, 24);
    const Box overlaps[] = {Box(10, 6, 22, 18), Box(0, 0, 9, 24), Box(40, 3, 48, 12)};
    for (const Box& overlap : overlaps) {
        CameraParameters a, b;
        a.setRotation(5.f, -25.f, 0.f);
        b.setRotation(-5.f, 30.f, 10.f);
        StitchCameraPair pair(0, 1, eLatLong);
        pair.setFirstCameraParameters(a);
        pair.setSecondCameraParameters(b);
        pair.setSphereParameters(SphereParameters());
        pair.setDevices(cpu(), cpu());
        pair.setGeometry(Box(0, 0, 64, 32), Box(0, 0, 64, 32), grid);
        pair.setOverlapBox(overlap);
        const Image noise = random(grid, 2, 3, -3.f, 3.f), weights = random(grid, 1, 4, 0.2f, 1.f);
        auto inOverlap = [&](int x, int y) {
            return x >= overlap.x0 && x < overlap.x1 && y >= overlap.y0 && y < overlap.y1;
        };
        const Image field =
            make(grid, 2, [&](int x, int y, int c) { return inOverlap(x, y) ? at(noise, x, y, c) : 0.f; });
        const Image mask = make(grid, 1, [&](int x, int y, int) { return inOverlap(x, y) ? at(weights, x, y) : 0.f; });
        Image whole = blank(grid, 2), part = blank(grid, 2), wholeMask = blank(grid, 1), partMask = blank(grid, 1);
        pair.rotateVectors(field, mask, whole, wholeMask, false);
        pair.rotateOverlapToCamera(field, mask, part, partMask);
        int seen = 0;
        for (int y = grid.y0; y < grid.y1; ++y)
            for (int x = grid.x0; x < grid.x1; ++x) {
                ASSERT_EQ(at(partMask, x, y), at(wholeMask, x, y)) << x << "," << y;
                if (at(wholeMask, x, y) == 0.f)
                    continue;
                ++seen;
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(at(part, x, y, c), at(whole, x, y, c)) << x << "," << y;
            }
        EXPECT_GT(seen, 0);

        // Camera space into the overlap: the same values inside it, nothing outside.
        const Image cameraField = random(grid, 2, 7, -3.f, 3.f), cameraMask = random(grid, 1, 8, 0.f, 1.f);
        pair.rotateVectors(cameraField, cameraMask, whole, wholeMask, true);
        pair.rotateCameraToOverlap(cameraField, cameraMask, part, partMask);
        for (int y = grid.y0; y < grid.y1; ++y)
            for (int x = grid.x0; x < grid.x1; ++x) {
                if (!inOverlap(x, y)) {
                    ASSERT_EQ(at(partMask, x, y), 0.f) << x << "," << y;
                    continue;
                }
                ASSERT_EQ(at(partMask, x, y), at(wholeMask, x, y)) << x << "," << y;
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(at(part, x, y, c), at(whole, x, y, c)) << x << "," << y;
            }

        const Image coordinates = random(grid, 2, 5, 0.f, 1.f);
        const Image camera = random(Box(0, 0, 64, 32), 1, 6);
        Qir::ImageProjection::ProjectTo wholeProjector = pair.firstProjector();
        wholeProjector.apply(coordinates);
        pair.setFirstMap(coordinates);
        Image viaPair = blank(overlap, 1), viaWhole = blank(overlap, 1);
        pair.projectFirst(camera, viaPair);
        wholeProjector.resample(camera, viaWhole, overlap, {64, 32});
        for (int y = overlap.y0; y < overlap.y1; ++y)
            for (int x = overlap.x0; x < overlap.x1; ++x)
                ASSERT_EQ(at(viaPair, x, y), at(viaWhole, x, y)) << x << "," << y;
    }
}

TEST_F(StitchRecords, SplatAddsMinusTVectorInFixedPoint)
{
    // One pixel (2, 2) with vector (3, -2); every other vector is NaN, whose
    // t must fail the [0, 1] test. Band along rows, row 2 from 4 to 5, side
    // 0: t = (4 - 2) / (3 - 1) = 1, T = (5, 0).
    const Box box(0, 0, 12, 5);
    Image vectors = filled(box, 2, std::nanf(""));
    at(vectors, 2, 2, 0) = 3.f;
    at(vectors, 2, 2, 1) = -2.f;
    const Image band = make(Box(0, 0, 2, 5), 1, [](int x, int, int) { return x == 0 ? 4.f : 5.f; });
    Image out = blank(box, 2);
    Splatter().splatVectors(vectors, band, out, false, true);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 12; ++x) {
            // Footprint: x radius 1, y radius 2 about (5, 0), rows below 0 skipped.
            if (x >= 4 && x <= 6 && y <= 2) {
                const float g = std::exp(-0.5f * float((x - 5) * (x - 5) + y * y));
                const float w = float(static_cast<std::int32_t>(g * 100000.f)) / 100000.f;
                const float a = float(static_cast<std::int32_t>(-3.f * g * 100000.f)) / 100000.f;
                const float b = float(static_cast<std::int32_t>(2.f * g * 100000.f)) / 100000.f;
                EXPECT_NEAR(at(out, x, y, 0), a / w, 1e-5f) << x << "," << y;
                EXPECT_NEAR(at(out, x, y, 1), b / w, 1e-5f) << x << "," << y;
            } else {
                // No splat reached it: the fill value.
                EXPECT_EQ(at(out, x, y, 0), 10000.f) << x << "," << y;
                EXPECT_EQ(at(out, x, y, 1), 10000.f) << x << "," << y;
            }
        }
}

TEST_F(StitchRecords, SplatAccumulatesTruncatedFixedPoint)
{
    // splatValues exposes the resolved weight: one masked pixel at x = 0 of
    // a row 11 wide, side 0: t = -0 / (v - 10) = 0 ... use side 1 and
    // v = 0: t = (10 - x) / 10 = 1 at x = 0. The value channel gets -t v g.
    const Box box(0, 0, 11, 5);
    Image vectors = filled(box, 2, 0.f);
    Image values = filled(box, 2, 0.f);
    at(values, 0, 2, 0) = 3.f;
    at(values, 0, 2, 1) = -2.f;
    Image mask = filled(box, 1, 0.f);
    at(mask, 0, 2) = 1.f;
    Image weight = blank(box, 1), out = blank(box, 2);
    Splatter().splatValues(vectors, values, mask, weight, out, true);
    // t = 1, T = (0, 2): the footprint is x in [-1, 1] (x = -1 skipped),
    // y in [0, 4]; g = exp(-0.5 |N - T|^2).
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 2; ++x) {
            const float g = std::exp(-0.5f * float(x * x + (y - 2) * (y - 2)));
            const std::int32_t wg = static_cast<std::int32_t>(g * 100000.f);
            EXPECT_EQ(at(weight, x, y), float(wg) / 100000.f) << x << "," << y;
            const std::int32_t a = static_cast<std::int32_t>(-3.f * g * 100000.f);
            const std::int32_t b = static_cast<std::int32_t>(2.f * g * 100000.f);
            EXPECT_NEAR(at(out, x, y, 0), (float(a) / 100000.f) / (float(wg) / 100000.f), 1e-5f);
            EXPECT_NEAR(at(out, x, y, 1), (float(b) / 100000.f) / (float(wg) / 100000.f), 1e-5f);
        }
    EXPECT_EQ(at(out, 2, 2, 0), 10000.f);
    EXPECT_EQ(at(weight, 2, 2), 0.f);
}

TEST_F(StitchRecords, WrappedSplatOfASingleLineBandHasNoNaN)
{
    // b0 = b1 on every row and zero vectors: t = 0 / 0 for the pixel on the
    // band; that pixel still splats (t = 0), no NaN reaches the output.
    const Box box(0, 0, 16, 6);
    const Image vectors = filled(box, 2, 0.f);
    const Image mask = filled(box, 1, 1.f);
    const Image band = filled(Box(0, 0, 2, 6), 1, 7.5f);
    Image out = blank(box, 2);
    Splatter().splatVectorsWrapped(vectors, mask, band, out, false, 0.f);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 16; ++x) {
                ASSERT_FALSE(std::isnan(at(out, x, y, c))) << x << "," << y;
                // Every masked pixel splats, so every pixel is reached.
                ASSERT_EQ(at(out, x, y, c), 0.f) << x << "," << y;
            }
    // Only the pixel on the band masked (c = 7 + 0.5 = 7.5): its 0 / 0 still
    // splats, at t = 0 onto itself, so columns 6-8 are reached on every row.
    const Image onBand = make(box, 1, [](int x, int, int) { return x == 7 ? 1.f : 0.f; });
    Splatter().splatVectorsWrapped(vectors, onBand, band, out, false, 0.f);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(at(out, x, y, c), x >= 6 && x <= 8 ? 0.f : 10000.f) << x << "," << y;
}

TEST_F(StitchRecords, SplatTargetsOfNaNOrHugeVectorsReachNothing)
{
    // Zero vectors but for a few pixels with a NaN, huge or infinite
    // component, whose targets lie nowhere in the image: the result is the
    // one of the zero field without those pixels.
    const Box box(0, 0, 16, 6);
    const Image band = make(Box(0, 0, 2, 6), 1, [](int x, int, int) { return x == 0 ? 0.f : 16.f; });
    struct Odd {
        int x, y, c;
        float v;
    } odd[] = {{5, 2, 1, std::nanf("")},
               {6, 1, 0, std::nanf("")}, // t itself NaN
               {7, 3, 1, 1e30f},
               {4, 4, 1, -std::numeric_limits<float>::infinity()}};
    Image vectors = filled(box, 2, 0.f);
    for (const Odd& o : odd)
        at(vectors, o.x, o.y, o.c) = o.v;
    const Image zero = filled(box, 2, 0.f);
    auto isOdd = [&](int x, int y) {
        for (const Odd& o : odd)
            if (o.x == x && o.y == y)
                return true;
        return false;
    };
    // Wrapped (the odd pixels at 0 < t < 1): (13, 2) splats onto columns
    // 12-14, the odd pixels nowhere.
    const Image mask = make(box, 1, [&](int x, int y, int) { return (x == 13 && y == 2) || isOdd(x, y) ? 1.f : 0.f; });
    const Image regularMask = make(box, 1, [](int x, int y, int) { return x == 13 && y == 2 ? 1.f : 0.f; });
    Image out = blank(box, 2), expected = blank(box, 2);
    Splatter().splatVectorsWrapped(vectors, mask, band, out, false, 0.f);
    Splatter().splatVectorsWrapped(zero, regularMask, band, expected, false, 0.f);
    EXPECT_EQ(at(expected, 13, 2, 0), 0.f);
    EXPECT_EQ(at(expected, 5, 2, 0), 10000.f);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(at(out, x, y, c), at(expected, x, y, c)) << x << "," << y << "," << c;
    // Along rows every pixel splats onto itself (t = x / 16, zero vectors);
    // the odd ones' places are reached by their neighbours.
    Splatter().splatVectors(vectors, band, out, false, true);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(at(out, x, y, c), 0.f) << x << "," << y << "," << c;
}

TEST_F(StitchRecords, UnreachedPixelsAreRefilled)
{
    const Box box(0, 0, 20, 8);
    Image vectors = make(box, 2, [](int x, int, int c) { return c == 0 ? 1.f : 0.5f + 0.f * x; });
    // The band covers columns 0-9 only: row-wise band starting at 0, ending at 9.
    const Image band = make(Box(0, 0, 2, 8), 1, [](int x, int, int) { return x == 0 ? 0.f : 9.f; });
    Image out = blank(box, 2);
    Splatter splatter;
    splatter.splatVectors(vectors, band, out, false, true);
    EXPECT_EQ(at(out, 19, 4, 0), 10000.f);
    splatter.fillInvalidVectors(out, 100.f);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 20; ++x)
                ASSERT_LT(std::fabs(at(out, x, y, c)), 100.f) << x << "," << y << "," << c;
}

// Valid vectors are kept exactly, whether the field has holes or not; only
// the vectors at or over the limit change.
TEST_F(StitchRecords, RefillKeepsEveryValidVector)
{
    const Box box(0, 0, 24, 10);
    const Image original = random(box, 2, 5, -40.f, 40.f);
    for (const bool withHole : {false, true}) {
        Image field = blank(box, 2);
        field.copyFrom(original);
        if (withHole)
            *static_cast<float*>(field.address(7, 4, 1)) = 250.f;
        Splatter().fillInvalidVectors(field, 100.f);
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 24; ++x) {
                    if (withHole && x == 7 && y == 4)
                        ASSERT_LT(std::fabs(at(field, x, y, c)), 40.f);
                    else
                        ASSERT_EQ(at(field, x, y, c), at(original, x, y, c)) << withHole << " " << x << "," << y;
                }
    }
}

TEST_F(StitchRecords, SplatsAreBitIdenticalOnOneAndEightThreads)
{
    const Box box(0, 0, 256, 192);
    const Image vectors = random(box, 2, 21, -6.f, 6.f);
    const Image mask = filled(box, 1, 1.f);
    const Image band = make(Box(0, 0, 2, 192), 1, [](int x, int y, int) { return x == 0 ? 40.f + y % 7 : 200.f; });
    auto run = [&](int threads) {
        QirTesting::setCpuThreads(threads);
        std::vector<Image> outs;
        outs.push_back(blank(box, 2));
        outs.push_back(blank(box, 2));
        Splatter().splatVectors(vectors, band, outs[0], true, true);
        Splatter().splatVectorsWrapped(vectors, mask, band, outs[1], false, 100.f);
        return outs;
    };
    const std::vector<Image> one = run(1), eight = run(8);
    QirTesting::setCpuThreads(0);
    for (std::size_t i = 0; i < one.size(); ++i)
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < box.y1; ++y)
                for (int x = 0; x < box.x1; ++x)
                    ASSERT_EQ(std::memcmp(&at(one[i], x, y, c), &at(eight[i], x, y, c), 4), 0)
                        << i << ": " << x << "," << y << "," << c;
}

} // namespace
