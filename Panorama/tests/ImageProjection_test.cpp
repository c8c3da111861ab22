/*
 * Checks the projectors that compute, for target pixels, where to sample a source image. A
 * projector first gets its cameras, devices and sizes; computeMap, apply or projectCoordinates
 * then fills its map, and resample reads source pixels through that map. Map positions are
 * normalised so that the centres of the first and last pixel lie at 0 and 1, and a target pixel
 * that sees nothing holds kInvalidMapValue. Expected values come from identity and round-trip
 * projections or from lens formulas worked out here, while the last test looks up registered
 * kernel names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>
#include <stdexcept>

#include "Panorama/ImageProjection.h"
#include "Panorama/VectorProjection.h"
#include "Qir/Testing.h"
#include "ProjectionTestSupport.h"

namespace {

using namespace projtest;
using namespace Qir::ImageProjection;

class ImageProjection : public KernelTest {
protected:
    // A projector is not valid, and computeMap throws, until it has been set up like this. The
    // input size is that of the source image, the output size that of the target grid.
    static void prepare(Projector& p, int inW, int inH, int outW, int outH)
    {
        p.setOutputDevice(cpu());
        p.setProcessingDevice(cpu());
        p.setInputSize(inW, inH);
        p.setOutputSize(outW, outH);
    }
};

// Rectilinear lenses get focal length 2 and the others 1.75, on a 5 by 5 sensor. In units of the
// half width that is 2 * 2 / 5 = 0.8 and 2 * 1.75 / 5 = 0.7, so the rectilinear image ends at
// atan(1 / 0.8), about 51 degrees off the axis.
CameraParameters lens(int type, int model = eEquidistant)
{
    CameraParameters c;
    c.setProjectionType(type);
    c.setFisheyeModel(model);
    c.setFocalLength(type == eRectilinear ? 2.f : 1.75f);
    c.setSensorSize(5.f, 5.f);
    return c;
}

// Looking at the first channel is enough, since a pixel without a source gets the marker in both.
bool valid(const Image& map, int x, int y) { return at(map, x, y, 0) != kInvalidMapValue; }

// One end of a projection. The layout matters for eCubeMap; the other types are given eCubeCross
// as a filler.
struct Side {
    CameraParameters camera;
    int layout;
};

// first: the source the map points into; second: the target grid.
ProjectFromTo fromTo(const Side& first, const Side& second)
{
    ProjectFromTo p;
    p.firstCamera() = first.camera;
    p.secondCamera() = second.camera;
    p.setFirstCubeLayout(first.layout);
    p.setSecondCubeLayout(second.layout);
    return p;
}

TEST_F(ImageProjection, IdenticalCamerasGiveTheIdentityMap)
{
    for (int type : {eRectilinear, eFisheye, eLatLong, eCubeMap}) {
        // As a cross, 64 by 48 splits into 4 by 3 cells of 16 by 16 pixels, so the six faces cover
        // 6 * 256 = 1536 pixels, half the image.
        const int w = 64, h = 48;
        ProjectFromTo p = fromTo({lens(type), eCubeCross}, {lens(type), eCubeCross});
        prepare(p, w, h, w, h);
        p.computeMap();
        const Image& map = *p.map();
        ASSERT_EQ(map.box(), Box(0, 0, w, h));
        int seen = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!valid(map, x, y))
                    continue;
                ++seen;
                ASSERT_NEAR(at(map, x, y, 0), static_cast<float>(x) / (w - 1), 2e-5f) << type << " " << x << "," << y;
                ASSERT_NEAR(at(map, x, y, 1), static_cast<float>(y) / (h - 1), 2e-5f) << type << " " << x << "," << y;
            }
        // The cross leaves six of its twelve cells unused.
        EXPECT_EQ(seen, type == eCubeMap ? w * h / 2 : w * h) << "type " << type;
    }
}

TEST_F(ImageProjection, RectilinearSourceBehindTheTargetRaySeesNothing)
{
    CameraParameters back = lens(eRectilinear);
    // Half a turn about y points the target rays behind the source camera, where a rectilinear
    // lens has no image.
    back.setRotation(0.f, 180.f, 0.f);
    ProjectFromTo p = fromTo({lens(eRectilinear), eCubeCross}, {back, eCubeCross});
    prepare(p, 16, 16, 16, 16);
    p.computeMap();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            ASSERT_EQ(at(*p.map(), x, y, 0), -1000.f);
            ASSERT_EQ(at(*p.map(), x, y, 1), -1000.f);
        }
    const Image source = filled(Box(0, 0, 16, 16), 3, 1.f);
    // The 5 shows that resample writes black where the map is invalid instead of leaving the old
    // pixels.
    Image out = filled(Box(0, 0, 16, 16), 3, 5.f);
    p.resample(source, out, out.box(), {16, 16});
    EXPECT_EQ(at(out, 8, 8, 0), 0.f);
    EXPECT_EQ(at(out, 0, 15, 2), 0.f);
}

TEST_F(ImageProjection, CentreOfAnOddSizeFisheyeTargetIsTheOpticalAxis)
{
    ProjectFromTo p = fromTo({lens(eLatLong), eCubeCross}, {lens(eFisheye), eCubeCross});
    // With odd sizes a pixel centre falls exactly on the axis: pixel 16 has its centre at 16.5 =
    // 33 / 2, and pixel 10 at 10.5 = 21 / 2. The middle of the 64 source columns is 32 from the
    // edge, or 31.5 counted in pixel centres, and 31.5 / 63 = 0.5.
    prepare(p, 64, 32, 33, 21);
    p.computeMap();
    // The optical axis (0, 0, -1) is the middle of the lat-long image.
    EXPECT_NEAR(at(*p.map(), 16, 10, 0), (32.f - 0.5f) / 63.f, 1e-6f);
    EXPECT_NEAR(at(*p.map(), 16, 10, 1), (16.f - 0.5f) / 31.f, 1e-6f);
}

// One case: the w by h grid of A is projected into B and back. Both sides use the same w and h, so
// a cube case needs a size that its layout divides into square cells, such as 192 by 32 for a
// strip of six 32-pixel faces.
struct RoundTrip {
    const char* name;
    Side a, b;
    int w, h;
    int cell = 0; // B's cube cell size: samples within half a pixel of a cell edge are clamped
};

Side cubeSide(int layout) { return {lens(eCubeMap), layout}; }
Side lensSide(int type, int model = eEquidistant) { return {lens(type, model), eCubeCross}; }

TEST_F(ImageProjection, ProjectingIntoAnotherCameraAndBackReturnsEveryPixel)
{
    CameraParameters turned = lens(eRectilinear);
    turned.setRotation(10.f, -25.f, 5.f);
    const RoundTrip cases[] = {
        {"stereographic fisheye", lensSide(eFisheye, eStereographic), lensSide(eLatLong), 96, 48},
        {"equidistant fisheye", lensSide(eFisheye, eEquidistant), lensSide(eLatLong), 96, 48},
        {"equisolid fisheye", lensSide(eFisheye, eEquisolid), lensSide(eLatLong), 96, 48},
        {"orthographic fisheye", lensSide(eFisheye, eOrthographic), lensSide(eLatLong), 96, 48},
        {"rectilinear", lensSide(eRectilinear), lensSide(eLatLong), 96, 48},
        {"turned rectilinear to fisheye", {turned, eCubeCross}, lensSide(eFisheye), 64, 64},
        {"cross cube", cubeSide(eCubeCross), lensSide(eLatLong), 96, 72},
        {"strip cube", cubeSide(eCubeStrip), lensSide(eLatLong), 192, 32},
        {"block cube", cubeSide(eCubeBlock), lensSide(eLatLong), 96, 64},
        {"lat-long to cross cube", lensSide(eLatLong), cubeSide(eCubeCross), 96, 72, 24},
    };
    for (const RoundTrip& c : cases) {
        // A's grid into B, then those positions back through B into A.
        ProjectFromTo intoB = fromTo(c.b, c.a);
        prepare(intoB, c.w, c.h, c.w, c.h);
        intoB.computeMap();
        ProjectFromTo backToA = fromTo(c.a, c.b);
        prepare(backToA, c.w, c.h, c.w, c.h);
        // apply starts from the given positions instead of the target's own pixel grid. That
        // chains the two maps, so the entry at (x, y) should be (x, y) again.
        backToA.apply(*intoB.map());
        const Image& there = *intoB.map();
        const Image& back = *backToA.map();
        int checked = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                if (!valid(there, x, y) || !valid(back, x, y))
                    continue;
                if (c.cell) {
                    // Adding 0.5 turns a pixel-centre position into a distance from the image
                    // edge, and fmod gives the place within the cell. With 24-pixel cells,
                    // position 23.8 gives 24.3 and then 0.3, so it is skipped; position 12 gives
                    // 12.5 and is checked. The limit of 0.51 leaves a little more than the half
                    // pixel for rounding.
                    const float bx = std::fmod(at(there, x, y, 0) * (c.w - 1) + 0.5f, static_cast<float>(c.cell));
                    const float by = std::fmod(at(there, x, y, 1) * (c.h - 1) + 0.5f, static_cast<float>(c.cell));
                    if (bx < 0.51f || bx > c.cell - 0.51f || by < 0.51f || by > c.cell - 0.51f)
                        continue;
                }
                ++checked;
                ASSERT_NEAR(at(back, x, y, 0) * (c.w - 1), static_cast<float>(x), 2e-2f)
                    << c.name << " " << x << "," << y;
                ASSERT_NEAR(at(back, x, y, 1) * (c.h - 1), static_cast<float>(y), 2e-2f)
                    << c.name << " " << x << "," << y;
            }
        // Without a floor on the count, a projection that marked the whole map invalid would pass.
        // For 96 by 48, more than 1536 pixels must have been compared.
        EXPECT_GT(checked, c.w * c.h / 3) << c.name;
    }
}

TEST_F(ImageProjection, ProjectToThenProjectFromRoundTripsThroughDistortionAndSphereRotation)
{
    const int w = 128, h = 64;
    CameraParameters camera = lens(eFisheye);
    camera.setRotation(10.f, 20.f, 5.f);
    DistortionParameters distortion;
    distortion.setDistortion(0.05f, -0.02f, 0.01f);
    distortion.setCentreShift(0.01f, -0.015f);
    SphereParameters sphere;
    sphere.setRotation(0.f, 15.f, 3.f);

    ProjectFrom from(eLatLong); // camera grid into the panorama
    from.camera() = camera;
    from.distortion() = distortion;
    // The two projectors have to apply the lens distortion in opposite directions to cancel out.
    // The flag is cleared here, while the other projector below keeps the value that distortion
    // was built with.
    from.distortion().setUndistort(false);
    from.sphere() = sphere;
    prepare(from, w, h, w, h);
    from.computeMap();

    ProjectTo to(eLatLong); // panorama positions back into the camera
    to.camera() = camera;
    to.distortion() = distortion;
    to.sphere() = sphere;
    prepare(to, w, h, w, h);
    to.apply(*from.map());

    int checked = 0;
    for (int y = 0; y < h; y += 3)
        for (int x = 0; x < w; x += 3) {
            if (!valid(*to.map(), x, y))
                continue;
            ++checked;
            ASSERT_NEAR(at(*to.map(), x, y, 0) * (w - 1), static_cast<float>(x), 0.05f) << x << "," << y;
            ASSERT_NEAR(at(*to.map(), x, y, 1) * (h - 1), static_cast<float>(y), 0.05f) << x << "," << y;
        }
    // Taking each third column and row gives 43 * 22 = 946 samples, so more than half of them must
    // survive both projections.
    EXPECT_GT(checked, 500);
}

TEST_F(ImageProjection, EachProjectorTurnsTheSphereItsOwnWay)
{
    // Lat-long into lat-long with the sphere turned 90 degrees about y: a
    // turn Ry(b) applied to the rays moves the sampled longitude by -b. The
    // image projectors transpose the sphere rotation (invert); ProjectFrom
    // and the vector projector apply the other way round from ProjectTo.
    const int w = 64, h = 32;
    // Passing the identity through apply gives the four projectors the same starting positions,
    // including the vector one, which is not run through prepare here.
    const auto identity = make(Box(0, 0, w, h), 2, [&](int x, int y, int c) {
        return c == 0 ? static_cast<float>(x) / (w - 1) : static_cast<float>(y) / (h - 1);
    });
    SphereParameters yaw;
    yaw.setRotation(0.f, 90.f, 0.f);
    const CameraParameters panorama = lens(eLatLong);
    // The map is held by a shared pointer, so it outlives the projector that a case creates inside
    // its lambda.
    const auto project = [&](CameraProjector& p) {
        p.camera() = panorama;
        p.sphere() = yaw;
        prepare(p, w, h, w, h);
        p.apply(identity);
        return p.map();
    };
    // Each case builds its own projector and returns the resulting map. A quarter turn of a
    // 64-column panorama is 16 columns, hence shifts of +16 or -16.
    struct Case {
        const char* name;
        std::function<ImagePtr()> map;
        int shift; // source column minus target column
    };
    const Case cases[] = {
        {"ProjectTo",
         [&] {
             ProjectTo p(eLatLong);
             return project(p);
         },
         w / 4},
        {"ProjectFrom",
         [&] {
             ProjectFrom p(eLatLong);
             return project(p);
         },
         -w / 4},
        {"ProjectFromTo",
         [&] {
             ProjectFromTo p = fromTo({panorama, eCubeCross}, {panorama, eCubeCross});
             p.sphere() = yaw;
             prepare(p, w, h, w, h);
             p.apply(identity);
             return p.map();
         },
         w / 4},
        {"VectorProjectTo",
         [&] {
             VectorProjectTo p(eLatLong);
             p.camera() = panorama;
             p.sphere() = yaw;
             auto out = std::make_shared<Image>(blank(identity.box(), 2));
             p.apply(identity, *out, false);
             return out;
         },
         -w / 4},
    };
    for (const Case& c : cases) {
        const ImagePtr map = c.map();
        // Columns 20 to 40 keep x - 16 and x + 16 between 4 and 56, clear of the seam where
        // longitude wraps. A turn about y leaves the rows unchanged.
        for (int y : {8, 16, 23})
            for (int x : {20, 32, 40}) {
                EXPECT_NEAR(at(*map, x, y, 0) * (w - 1), static_cast<float>(x + c.shift), 1e-3f) << c.name;
                EXPECT_NEAR(at(*map, x, y, 1) * (h - 1), static_cast<float>(y), 1e-3f) << c.name;
            }
    }
}

TEST_F(ImageProjection, ProjectToAndProjectFromSeeTheCameraThroughTheirOwnConvertedFocalLength)
{
    // A fisheye camera (equidistant, r = F theta) and a rectilinear output
    // (r = F tan theta). ProjectTo puts the output on the target grid with
    // the focal length converted with the flag set; ProjectFrom puts it on
    // the source side with the flag clear.
    const int n = 41;
    const float half = n / 2.f, w = 5.f;
    const CameraParameters camera = lens(eFisheye);
    // Focal lengths are put in units of the half sensor width, to match radii that run from 0 at
    // the centre to 1 at the image edge. Here that gives 2 * 1.75 / 5 = 0.7.
    const float fisheyeF = 2.f * camera.focalLength() / w;
    const float toF = 2.f * camera.convertedFocalLength(eRectilinear, true) / w;
    const float fromF = 2.f * camera.convertedFocalLength(eRectilinear, false) / w;
    ASSERT_GT(std::fabs(toF - fromF), 0.1f); // the flag matters here

    ProjectTo to(eRectilinear);
    to.camera() = camera;
    prepare(to, n, n, n, n);
    to.computeMap();
    ProjectFrom from(eRectilinear);
    from.camera() = camera;
    prepare(from, n, n, n, n);
    from.computeMap();

    // Row 20 of 41 passes through the centre, so the radius is purely horizontal. Column 30 gives
    // r = (30.5 - 20.5) / 20.5 = 0.488, and through the fisheye an angle of 0.488 / 0.7 = 0.697
    // rad. Column 36 reaches 1.08 rad, still below a right angle, so tan stays finite.
    for (int x : {24, 30, 36}) {
        const float r = (x + 0.5f - half) / half; // target radius along the centre row
        const float toTheta = std::atan(r / toF);
        const float toColumn = half + half * fisheyeF * toTheta;
        // Subtracting 0.5 goes from columns measured from the edge back to pixel centres, which is
        // what the map holds once scaled by n - 1.
        EXPECT_NEAR(at(*to.map(), x, 20, 0) * (n - 1), toColumn - 0.5f, 2e-3f) << x;
        EXPECT_NEAR(at(*to.map(), x, 20, 1) * (n - 1), 20.f, 2e-3f) << x;
        const float fromTheta = r / fisheyeF;
        const float fromColumn = half + half * fromF * std::tan(fromTheta);
        EXPECT_NEAR(at(*from.map(), x, 20, 0) * (n - 1), fromColumn - 0.5f, 2e-3f) << x;
    }
}

TEST_F(ImageProjection, SingleFaceSourceLeavesTheOtherFacesBlack)
{
    // The whole 32 by 32 source is this one face, so directions towards the other five have
    // nothing to sample.
    Side front{lens(eCubeMap), eCubeSingleFace};
    ProjectFromTo p = fromTo(front, lensSide(eLatLong));
    prepare(p, 32, 32, 64, 32);
    p.computeMap();
    const Image source = filled(Box(0, 0, 32, 32), 1, 1.f);
    Image out = blank(Box(0, 0, 64, 32), 1);
    p.resample(source, out, out.box(), {32, 32});
    // In the 64 by 32 target, column 32 looks ahead, column 0 behind and column 48 a quarter turn
    // to the right. Rows count upwards, so row 31 is near the upper pole.
    EXPECT_EQ(at(out, 32, 16), 1.f); // the front
    EXPECT_EQ(at(out, 0, 16), 0.f);  // behind
    EXPECT_EQ(at(out, 48, 16), 0.f); // right
    EXPECT_EQ(at(out, 32, 31), 0.f); // up
    // An unseen direction is mapped far outside [0, 1], where sampling cannot pick up the edge of
    // the source.
    EXPECT_LT(at(*p.map(), 0, 16, 0), -30.f);
}

TEST_F(ImageProjection, SphereDepthsReachTheKernel)
{
    // A camera off the rig centre sees the sphere's shape as parallax.
    CameraParameters off = lens(eFisheye);
    off.setPosition(0.f, 0.f, 0.8f);
    off.setRotation(60.f, 0.f, 0.f); // looking up and forward
    // Builds a map in which just the north radius varies. The camera has to be off the centre for
    // this to show: from the centre, a ray keeps its direction whatever the distance to the
    // sphere.
    const auto mapWith = [&](float north) {
        ProjectFromTo p = fromTo({off, eCubeCross}, lensSide(eLatLong));
        p.sphere().setRadius(5.f, 5.f, north);
        p.sphere().setZoneEdges(0.25f, 0.75f);
        prepare(p, 64, 64, 64, 32);
        p.computeMap();
        return p.map();
    };
    // Row 29 of 32 lies at 29.5 / 32 = 0.92 of the height, beyond the 0.75 edge, and row 14 at
    // 0.45, between the two edges.
    const ImagePtr flat = mapWith(5.f), zoned = mapWith(1.f);
    // Above the north edge the nearer sphere moves the samples...
    EXPECT_GT(std::fabs(at(*flat, 32, 29, 1) - at(*zoned, 32, 29, 1)), 0.01f);
    // ...while the equator zone keeps its depth.
    EXPECT_EQ(at(*flat, 32, 14, 0), at(*zoned, 32, 14, 0));
    EXPECT_EQ(at(*flat, 32, 14, 1), at(*zoned, 32, 14, 1));
}

TEST_F(ImageProjection, ResampleThroughTheIdentityMapReproducesTheImage)
{
    ProjectFromTo p = fromTo(lensSide(eFisheye), lensSide(eFisheye));
    prepare(p, 20, 12, 20, 12);
    p.setFilterType(eBicubicFilter);
    p.computeMap();
    // No two samples share a value, so a shifted pixel or swapped channel shows: (3, 2) holds 43
    // and 43.5. The tolerance further down takes up the rounding of the map positions.
    const Image source = make(Box(0, 0, 20, 12), 2, [](int x, int y, int c) {
        return static_cast<float>(x + 20 * y) + 0.5f * static_cast<float>(c);
    });
    Image out = blank(source.box(), 2);
    p.resample(source, out, out.box(), {20, 12});
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_NEAR(at(out, x, y, 1), at(source, x, y, 1), 5e-3f);
    // Copies share the map.
    const ProjectFromTo copy = p;
    EXPECT_EQ(copy.map().get(), p.map().get());
}

TEST_F(ImageProjection, ProjectorsRefuseToWorkBeforeTheyAreSetUp)
{
    ProjectTo p(eLatLong);
    EXPECT_FALSE(p.isValid());
    EXPECT_THROW(p.computeMap(), std::logic_error);
    EXPECT_FALSE(p.map());
    prepare(p, 16, 16, 32, 16);
    EXPECT_TRUE(p.isValid());
    Image out = blank(Box(0, 0, 32, 16), 1);
    // The projector is valid by now but has no map yet, so resample still throws.
    EXPECT_THROW(p.resample(out, out, out.box(), {16, 16}), std::logic_error);
    // Three channels are refused, as a position has two.
    EXPECT_THROW(p.apply(blank(Box(0, 0, 4, 4), 3)), std::invalid_argument);
    p.setOutputSize(32, 0);
    EXPECT_FALSE(p.isValid());
    // The size is put back so that the missing device is the one reason left for being invalid.
    p.setOutputSize(32, 16);
    p.setProcessingDevice(nullptr);
    EXPECT_FALSE(p.isValid());
}

TEST_F(ImageProjection, ProjectCoordinatesCoversTheGivenRegion)
{
    ProjectFromTo p = fromTo(lensSide(eLatLong), lensSide(eLatLong));
    prepare(p, 32, 16, 32, 16);
    // The box excludes its upper ends, so it covers columns 4 to 11 and rows 2 to 9. Values are
    // still scaled by the full output: column 11 holds 11 / 31, not a share of the 8 columns.
    p.projectCoordinates(Box(4, 2, 12, 10));
    ASSERT_EQ(p.map()->box(), Box(4, 2, 12, 10));
    // Positions stay absolute: the identity over the region.
    EXPECT_NEAR(at(*p.map(), 11, 9, 0) * 31.f, 11.f, 1e-3f);
    EXPECT_NEAR(at(*p.map(), 4, 2, 1) * 15.f, 2.f, 1e-3f);
}

TEST_F(ImageProjection, ProjectionKernelsAreRegisteredUnderTheirIdentifiersForEveryTarget)
{
    // A registered name is a 64-character identifier, then the target, then the codes, joined by
    // underscores; prefix is the first 12 characters of the identifier. For target 2_2_1 the first
    // kernel's name ends in _2_2_1_1f_2f_1f and is 64 + 15 = 79 characters long.
    struct Kernel {
        const char* prefix;
        std::vector<std::string> codes;
    };
    const Kernel kernels[] = {
        {"bfe72cfc2a75", {"1f", "2f", "1f"}}, {"4b72901bbb65", {"3f", "2f", "3f"}},
        {"b714f399b6fb", {"4f", "2f", "4f"}}, {"64f349d2c4a0", {"2f", "2f"}},
        {"1d378694c8e9", {"2f", "2f"}},       {"20364195e073", {"4f", "4f"}},
        {"d9d9b496fab9", {"2f", "2f"}},
    };
    const std::vector<std::string> names = QirTesting::registeredNames();
    for (const Kernel& k : kernels)
        for (const char* target : {"2_2_1", "2_2_19", "4_4_1", "4_8_1"}) {
            std::string suffix = std::string("_") + target;
            for (const std::string& code : k.codes)
                suffix += "_" + code;
            const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
                // The length is tested first for two reasons: it places the suffix right after the
                // 64 characters, and it keeps compare(64, ...) from throwing on a shorter name.
                return n.size() == 64 + suffix.size() && n.compare(0, 12, k.prefix) == 0 &&
                       n.compare(64, std::string::npos, suffix) == 0;
            });
            EXPECT_NE(found, names.end()) << k.prefix << suffix;
        }
}

} // namespace
