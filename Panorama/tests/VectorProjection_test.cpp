/*
 * Checks the lat-long rotation and vector-field projection classes on small synthetic images whose
 * right answers can be worked out by hand. Two helpers supply the inputs: a normalised identity
 * coordinate map and a smooth periodic picture. The tests lean on identities, such as no rotation
 * giving back the input, a quarter turn being a quarter-width shift, or a field projector agreeing
 * with the image projector's map. Objects are configured first (filter, camera, rotation,
 * conversion modes) and then applied, and one test changes the settings between calls to show that
 * earlier calls leave no trace.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <Norv/Image/Quaternion.h>

#include "Panorama/VectorProjection.h"
#include "ProjectionTestSupport.h"
#include "Base/qnAngles.h"

namespace {

using namespace projtest;
using namespace Qir::ImageProjection;

using Quennel::Base::kTwoPiF;

class VectorProjection : public KernelTest {};

// The identity warp map: channel 0 runs from 0 in the first column to 1 in the last, channel 1
// does the same over the rows. Multiplying by w - 1 or h - 1 therefore gives back a pixel index,
// which the tests below rely on. Both sizes must be at least 2, or the division is by zero.
Image coordinates(int w, int h)
{
    return make(Box(0, 0, w, h), 2, [&](int x, int y, int c) {
        return c == 0 ? static_cast<float>(x) / static_cast<float>(w - 1)
                      : static_cast<float>(y) / static_cast<float>(h - 1);
    });
}

// Smooth and periodic across the lat-long seam.
Image panorama(int w, int h, int channels)
{
    // The sine completes one period over w columns, so column w would equal column 0 and filtering
    // across the seam meets no jump. The row slope and channel offset are well above the 2e-3
    // tolerances, so a row or channel mix-up shows.
    return make(Box(0, 0, w, h), channels, [&](int x, int y, int c) {
        return std::sin(kTwoPiF * static_cast<float>(x) / static_cast<float>(w)) + 0.02f * static_cast<float>(y) +
               0.3f * static_cast<float>(c);
    });
}

TEST_F(VectorProjection, QuaternionRotateWithTheIdentityReproducesTheInput)
{
    const Image in = panorama(64, 32, 3);
    // Every filter must reproduce the picture when output pixels fall on input pixels.
    for (int filter : {eBilinearFilter, eBicubicFilter, eWindowedSincFilter}) {
        Image out = blank(in.box(), 3);
        QuaternionRotate rotate;
        rotate.setFilterType(filter);
        rotate.apply(in, out, Norv::Image::Quaternion());
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 64; ++x)
                    ASSERT_NEAR(at(out, x, y, c), at(in, x, y, c), 2e-3f)
                        << "filter " << filter << " " << x << "," << y;
    }
}

TEST_F(VectorProjection, QuaternionRotateByAQuarterTurnOfYawShiftsAQuarterWidthWithWrap)
{
    const int w = 64, h = 32;
    const Image in = panorama(w, h, 1);
    Image out = blank(in.box(), 1);
    QuaternionRotate rotate;
    rotate.setFilterType(eBilinearFilter);
    rotate.apply(in, out, Norv::Image::Quaternion::fromAxisAngle(1.5707963, Norv::Image::Vector3(0.f, 1.f, 0.f)));
    // A quarter turn moves the picture 64 / 4 = 16 columns. The modulo follows the wrap: output
    // column 50 reads input column (50 + 16) % 64 = 2.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_NEAR(at(out, x, y), at(in, (x + w / 4) % w, y), 2e-3f) << x << "," << y;
    // The opposite turn goes the other way.
    rotate.apply(in, out, Norv::Image::Quaternion::fromAxisAngle(-1.5707963, Norv::Image::Vector3(0.f, 1.f, 0.f)));
    // Turning back subtracts the 16 columns instead: 40 - 16 = 24.
    EXPECT_NEAR(at(out, 40, 10), at(in, 24, 10), 2e-3f);
}

TEST_F(VectorProjection, QuaternionRotateResamplesBetweenSizesAndRefusesMismatchedImages)
{
    const Image in = panorama(64, 32, 2);
    Image out = blank(Box(0, 0, 32, 16), 2);
    QuaternionRotate rotate;
    rotate.apply(in, out, 1.0, 0.0, 0.0, 0.0);
    // Output pixel x sits at input position 2x + 0.5.
    EXPECT_NEAR(at(out, 8, 8, 1), (at(in, 16, 16, 1) + at(in, 17, 16, 1) + at(in, 16, 17, 1) + at(in, 17, 17, 1)) / 4.f,
                2e-2f);
    // The first call left about 1.33 in channel 0 of this pixel, so reading 0 afterwards proves
    // that this filter type writes zeros and does not just leave the old result standing.
    rotate.setFilterType(5);
    rotate.apply(in, out, 1.0, 0.0, 0.0, 0.0);
    EXPECT_EQ(at(out, 8, 8, 0), 0.f);
    // Two channels in and three out must be refused with an exception.
    Image three = blank(Box(0, 0, 32, 16), 3);
    EXPECT_THROW(rotate.apply(in, three, 1.0, 0.0, 0.0, 0.0), std::invalid_argument);
}

TEST_F(VectorProjection, VectorProjectToMatchesTheImageProjectorOnIdentityCoordinates)
{
    CameraParameters camera;
    camera.setFocalLength(1.75f);
    camera.setSensorSize(5.f, 5.f);
    camera.setRotation(5.f, 30.f, 0.f);
    DistortionParameters distortion;
    distortion.setDistortion(0.03f, 0.f, 0.f);

    ProjectTo image(eLatLong);
    image.camera() = camera;
    image.distortion() = distortion;
    image.setOutputDevice(QirLibrary::GetCurrentCPUContext().get());
    image.setProcessingDevice(QirLibrary::GetCurrentCPUContext().get());
    // Both sizes have to agree with the vector projector below: 48 x 40 is what it gets through
    // setSize, and 64 x 32 is the size of its coordinate grid.
    image.setInputSize(48, 40);
    image.setOutputSize(64, 32);
    image.computeMap();

    VectorProjectTo vectors(eLatLong);
    vectors.camera() = camera;
    vectors.distortion() = distortion;
    vectors.setSize(48, 40);
    Image out = blank(Box(0, 0, 64, 32), 2);
    vectors.apply(coordinates(64, 32), out, false);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_NEAR(at(out, x, y, c), at(*image.map(), x, y, c), 1e-5f);

    // A zero displacement field in gives the same warp map; asked for a
    // displacement field out, the map comes back as one.
    vectors.setConversionModes(VectorProjector::eDisplacementMode, VectorProjector::eDisplacementMode);
    Image field = blank(out.box(), 2);
    vectors.transform(filled(out.box(), 2, 0.f), field, false);
    // Converting a normalised value v at column x to a displacement gives v * (w - 1) - x pixels.
    // A v of 0.5 at column 20 would be 31.5 - 20 = 11.5.
    EXPECT_NEAR(at(field, 20, 12, 0), at(out, 20, 12, 0) * 63.f - 20.f, 1e-3f);
    EXPECT_NEAR(at(field, 20, 12, 1), at(out, 20, 12, 1) * 31.f - 12.f, 1e-3f);
}

TEST_F(VectorProjection, VectorProjectToWarpsTheSourceThroughItsFieldBeforeConvertingBack)
{
    // Lat-long camera, lat-long output, the camera's size from the field:
    // the projection is the identity, so a field comes back unchanged and
    // the source is warped through it.
    const int w = 32, h = 16;
    VectorProjectTo vectors(eLatLong);
    vectors.camera().setProjectionType(eLatLong);
    vectors.setConversionModes(VectorProjector::eDisplacementMode, VectorProjector::eDisplacementMode);
    // Horizontal shifts cycle through 0, 0.25 and 0.5 pixel by column; the vertical shift is zero.
    const Image field =
        make(Box(0, 0, w, h), 2, [](int x, int, int c) { return c == 0 ? 0.25f * static_cast<float>(x % 3) : 0.f; });
    // The value is linear in x and y, so a sample between pixels tells exactly where it was taken.
    const Image source = make(Box(0, 0, w, h), 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
    Image out = blank(field.box(), 2);
    Image warped = blank(source.box(), 1);
    vectors.transformWithImage(field, source, out, warped, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            ASSERT_NEAR(at(out, x, y, 0), at(field, x, y, 0), 1e-3f) << x << "," << y;
            ASSERT_NEAR(at(out, x, y, 1), 0.f, 1e-3f) << x << "," << y;
        }
    // Column 5 has 5 % 3 = 2, a shift of 0.5, so the sample is 5.5 + 10 * 3 = 35.5. Column 6 has
    // no shift and keeps 36.
    EXPECT_NEAR(at(warped, 5, 3), 5.f + 0.5f + 30.f, 1e-2f);
    EXPECT_NEAR(at(warped, 6, 3), 6.f + 30.f, 1e-2f);
}

TEST_F(VectorProjection, VectorRotateCarriesValuesIntoPairSpaceAndBack)
{
    const int w = 64, h = 32;
    VectorRotate rotate(eLatLong);
    rotate.sphere().setRotation(0.f, 90.f, 0.f);
    Image out = blank(Box(0, 0, w, h), 2);
    rotate.apply(coordinates(w, h), out, true);
    // The front looks a quarter turn round in pair space.
    EXPECT_NEAR(at(out, 32, 16, 0) * (w - 1), 16.f, 0.51f);
    rotate.apply(coordinates(w, h), out, false);
    // The flag reverses the turn: 32 + 16 = 48 here against 32 - 16 = 16 above. The margin allows
    // about half a pixel around the whole column, and the row must stay put under yaw.
    EXPECT_NEAR(at(out, 32, 16, 0) * (w - 1), 48.f, 0.51f);
    EXPECT_NEAR(at(out, 32, 16, 1) * (h - 1), 16.f, 0.51f);
}

TEST_F(VectorProjection, VectorRotateWithoutRotationReturnsTheDisplacementField)
{
    const int w = 32, h = 16;
    const Image field = make(Box(0, 0, w, h), 2, [](int x, int y, int c) {
        return 0.4f * std::sin(0.3f * static_cast<float>(x + 2 * c)) + 0.1f * static_cast<float>(y % 3);
    });
    const Image source = make(Box(0, 0, w, h), 1, [](int x, int y, int) { return static_cast<float>(x + 100 * y); });
    VectorRotate rotate(eLatLong);
    rotate.setConversionModes(VectorProjector::eDisplacementMode, VectorProjector::eDisplacementMode);
    Image out = blank(field.box(), 2);
    Image warped = blank(source.box(), 1);
    rotate.transformWithImage(field, source, out, warped, true);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_NEAR(at(out, x, y, c), at(field, x, y, c), 2e-3f) << x << "," << y;
    // The source was warped through the field.
    const float dx = at(field, 10, 5, 0), dy = at(field, 10, 5, 1);
    // Here dx is about 0.256 and dy about 0.023, so the expected value is near 512.56. The source
    // climbs by 100 a row, which makes the 0.05 tolerance a check on dy to 0.0005 of a row.
    EXPECT_NEAR(at(warped, 10, 5), 10.f + dx + 100.f * (5.f + dy), 0.05f);
}

TEST_F(VectorProjection, VectorRotateTurnsAWarpMapIntoPairSpace)
{
    // An identity map in camera space is the identity in pair space too:
    // R(M(R^-1 x)) = x. Check away from the seam and the poles, where the
    // coordinates jump or bunch.
    const int w = 64, h = 32;
    VectorRotate rotate(eLatLong);
    rotate.sphere().setRotation(0.f, 20.f, 0.f);
    Image out = blank(Box(0, 0, w, h), 2);
    Image warped = blank(Box(0, 0, w, h), 1);
    // Only the map is checked, so a constant source will do.
    rotate.transformWithImage(coordinates(w, h), filled(Box(0, 0, w, h), 1, 1.f), out, warped, true);
    // A yaw of 20 degrees is about 3.6 of the 64 columns, so this middle window stays clear of the
    // seam after the turn.
    for (int y = 8; y < 24; ++y)
        for (int x = 20; x < 44; ++x) {
            ASSERT_NEAR(at(out, x, y, 0) * (w - 1), static_cast<float>(x), 0.05f) << x << "," << y;
            ASSERT_NEAR(at(out, x, y, 1) * (h - 1), static_cast<float>(y), 0.05f) << x << "," << y;
        }
}

// One rotation object carries many fields: after its rotation, the direction
// or the grid changes, it must give what a fresh one gives.
TEST_F(VectorProjection, VectorRotateReusedAcrossChangesMatchesAFreshOne)
{
    struct Step {
        float yaw;
        bool direction;
        int w, h;
    };
    // Successive steps change the direction alone, then the yaw alone, then the grid alone. The
    // last changes all three at once and returns to the first step's settings, so anything wrongly
    // kept from an earlier step would show.
    const Step steps[] = {{20.f, true, 64, 32},
                          {20.f, false, 64, 32},
                          {35.f, false, 64, 32},
                          {35.f, false, 48, 24},
                          {20.f, true, 64, 32}};
    // Lives outside the loop so that it carries its state from step to step, while its counterpart
    // is built anew each time.
    VectorRotate reused(eLatLong);
    reused.setConversionModes(VectorProjector::eDisplacementMode, VectorProjector::eDisplacementMode);
    for (const Step& s : steps) {
        const Image field = make(Box(0, 0, s.w, s.h), 2, [](int x, int y, int c) {
            return 0.7f * std::sin(0.2f * static_cast<float>(x + 3 * c)) + 0.05f * static_cast<float>(y);
        });
        const Image source = panorama(s.w, s.h, 1);
        VectorRotate fresh(eLatLong);
        fresh.setConversionModes(VectorProjector::eDisplacementMode, VectorProjector::eDisplacementMode);
        Image out[2] = {blank(field.box(), 2), blank(field.box(), 2)};
        Image warped[2] = {blank(field.box(), 1), blank(field.box(), 1)};
        VectorRotate* rotations[2] = {&reused, &fresh};
        for (int i = 0; i < 2; ++i) {
            rotations[i]->sphere().setRotation(0.f, s.yaw, 0.f);
            rotations[i]->transformWithImage(field, source, out[i], warped[i], s.direction);
        }
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                // Compared exactly, without a tolerance: the same settings and inputs must give
                // the same floats whatever the object did before.
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(at(out[0], x, y, c), at(out[1], x, y, c)) << s.yaw << " " << x << "," << y;
                ASSERT_EQ(at(warped[0], x, y), at(warped[1], x, y)) << s.yaw << " " << x << "," << y;
            }
    }
}

} // namespace
