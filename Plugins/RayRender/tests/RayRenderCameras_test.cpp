// The render camera: the record of the sample cameras, the projective,
// lat-long and slit-scan stereo cameras, and which one the set-up installs.
#include "RayGraph.h"

#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/RenderScene.h>

#include <Base/qnAngles.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace Norv::Image;
using namespace Ambrel::Ray;
namespace QR = Quennel::Ray;
using Quennel::Base::kPi;

namespace {

IopInfo formatOf(int w, int h, double aspect = 1.0)
{
    // Reuses a format that is already registered and adds one only when none matches, so repeated
    // calls with the same size do not pile up entries.
    const Format* f = Format::findExisting(w, h, aspect);
    IopInfo info;
    info.format(f ? *f : *Format::add(Format(w, h, aspect)));
    info.set(0, 0, w, h);
    return info;
}

// One key at time 0 (two when `moved`: the second at time 1 moved by `moved`).
RayCameraRecord record(const QR::Matrix44f& m, float nearPlane = 1, float farPlane = 100,
                       const QR::Vec3f* moved = nullptr)
{
    RayCameraRecord r;
    // Gives the channels other than the transform the same values at each time, so a record with
    // two keys differs between them only in where the camera stands.
    auto keys = [&](float t) {
        r.roll.addKey(0, t);
        r.windowTranslate.addKey(QR::Vec2f(0, 0), t);
        r.windowScale.addKey(QR::Vec2f(1, 1), t);
        r.horizontalAperture.addKey(24.576f, t);
        r.focalLength.addKey(50, t);
        r.near.addKey(nearPlane, t);
        r.far.addKey(farPlane, t);
    };
    r.transform.addKeyframe(m, 0);
    keys(0);
    if (moved) {
        r.transform.addKeyframe(QR::Matrix44f::translation(*moved) * m, 1);
        keys(1);
    }
    // Runs once the keyframes are in; a keyframe added later would need it again. Tests switch
    // transform.interpolate afterwards.
    r.transform.prepare();
    return r;
}

QR::RayDifferential ray(const QR::ICamera& cam, float x, float y, float time = 0)
{
    QR::CameraSample s;
    s.x = x;
    s.y = y;
    // Offsets of a whole pixel for the two neighbouring rays. Tests that need other offsets fill a
    // CameraSample themselves.
    s.dx = s.dy = 1;
    s.time = time;
    QR::RayDifferential d;
    cam.generateRay(s, d);
    return d;
}

// A tolerance of 0 is used on purpose in several tests: it demands equal values, not close ones.
void expectNear(const QR::Vec3f& a, const QR::Vec3f& b, float tol)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(RayRenderCameras, ProjectiveFromTheRecord)
{
    IopInfo four = formatOf(4, 2);
    RayCameraRecord r = record(QR::Matrix44f());
    // Positions count from pixel centres, so the middle of w pixels is (w - 1) / 2: 1.5 for a
    // width of 4 and 0.5 for a height of 2.
    QR::ProjectiveCamera cam = buildProjectiveCamera(r, 0, &four, 0);
    QR::RayDifferential d = ray(cam, 1.5f, 0.5f);
    expectNear(d.ray.direction, QR::Vec3f(0, 0, -1), 1e-6f);
    // The ray starts on the near plane at z = -1, not at the eye. Its length is therefore far
    // minus near, 100 - 1 = 99.
    expectNear(d.ray.origin, QR::Vec3f(0, 0, -1), 1e-5f);
    EXPECT_NEAR(d.ray.tMax, 99, 1e-3f);

    IopInfo big = formatOf(2048, 1024);
    QR::ProjectiveCamera wide = buildProjectiveCamera(r, 0, &big, 0);
    expectNear(ray(wide, 1023.5f, 511.5f).ray.direction, QR::Vec3f(0, 0, -1), 1e-6f);
    // A point at 45 degrees lands 2 * 50 / 24.576 = 4.0690104 half widths from the centre: twice
    // the focal length over the aperture, times 1024 pixels.
    EXPECT_NEAR(wide.project(QR::Vec3f(1, 0, -1), 0).x - 1023.5f, 1024 * 4.0690104f, 1e-2f);

    IopInfo tall = formatOf(2048, 1024, 2.0);
    QR::ProjectiveCamera stretched = buildProjectiveCamera(r, 0, &tall, 0);
    QR::Vec2f up = stretched.project(QR::Vec3f(0, 1, -1), 0), across = stretched.project(QR::Vec3f(1, 0, -1), 0);
    // With a pixel aspect of 2 a pixel is twice as wide as high, so one unit upwards covers twice
    // as many pixels as one unit sideways.
    EXPECT_NEAR((up.y - 511.5f) / (across.x - 1023.5f), 2.0f, 1e-4f);

    QR::ProjectiveCamera ortho = buildProjectiveCamera(r, 1, &four, 0);
    // In mode 1 even the corner pixel looks straight along -z; a perspective ray there would lean
    // outwards.
    expectNear(ray(ortho, 0, 0).ray.direction, QR::Vec3f(0, 0, -1), 1e-6f);
}

TEST(RayRenderCameras, AnimatedProjectiveFollowsTheSampleTime)
{
    IopInfo info = formatOf(8, 4);
    QR::Vec3f move(2, 0, 0);
    for (bool interpolate : {false, true}) {
        RayCameraRecord r = record(QR::Matrix44f(), 1, 100, &move);
        r.transform.interpolate = interpolate;
        AnimatedProjectiveCamera cam(0, &r, &info);
        EXPECT_NEAR(ray(cam, 3.5f, 1.5f, 0).ray.origin.x, 0, 1e-5f);
        EXPECT_NEAR(ray(cam, 3.5f, 1.5f, 1).ray.origin.x, 2, 1e-5f);
        float half = ray(cam, 3.5f, 1.5f, 0.5f).ray.origin.x;
        // Without interpolation the first key holds until the next one, so x is still 0 at time
        // 0.5. With it the camera is halfway, at 1.
        EXPECT_NEAR(half, interpolate ? 1.0f : 0.0f, 1e-4f) << interpolate;
        // At time 1 the camera stands at x = 2, so a point at x = 2 is straight ahead and projects
        // to the middle column.
        QR::Vec2f p = cam.project(QR::Vec3f(2, 0, -10), 1);
        EXPECT_NEAR(p.x, 3.5f, 1e-4f);
    }
}

TEST(RayRenderCameras, LatLongDirections)
{
    const int W = 64, H = 32;
    IopInfo info = formatOf(W, H);
    RayCameraRecord r = record(QR::Matrix44f::translation(QR::Vec3f(1, 2, 3)));
    RayCameraSpherical cam(&r, &info, 0);
    QR::RayDifferential centre = ray(cam, (W - 1) / 2.0f, (H - 1) / 2.0f);
    expectNear(centre.ray.direction, QR::Vec3f(0, 0, -1), 1e-6f);
    // The origin is the camera position itself, exactly: unlike the projective camera, this one
    // does not start its rays on the near plane.
    expectNear(centre.ray.origin, QR::Vec3f(1, 2, 3), 0);
    // The ray's range does not come from the record, whose near and far are 1 and 100 here.
    EXPECT_FLOAT_EQ(centre.ray.tMin, 0.0001f);
    EXPECT_FLOAT_EQ(centre.ray.tMax, 1000.0f);
    // Row 0 is the bottom one. Its centre lies half a pixel from the pole, at latitude -90 * 31 /
    // 32, about -87.2 degrees, so the ray points almost straight down. The leftmost column faces
    // backwards, which leaves a small positive z.
    QR::Vec3f down = ray(cam, 0, 0).ray.direction;
    EXPECT_LT(down.y, -0.99f);
    EXPECT_GT(down.z, 0.0f); // slightly backwards
    // Column 47.5 is three quarters of the way across 64 columns once the half pixel is added, a
    // quarter turn right of the centre: +x.
    QR::Vec3f right = ray(cam, 3 * W / 4.0f - 0.5f, (H - 1) / 2.0f).ray.direction;
    expectNear(right, QR::Vec3f(1, 0, 0), 1e-5f);
    // This camera does not map points back to pixels: project and motionVector answer with zeros.
    EXPECT_EQ(cam.project(QR::Vec3f(1, 1, 1), 0).x, 0.0f);
    EXPECT_EQ(cam.motionVector(QR::Intersection(), 0).y, 0.0f);
}

TEST(RayRenderCameras, SlitEyesAtTheCentre)
{
    const int W = 64, H = 32;
    IopInfo info = formatOf(W, H);
    RayCameraRecord r = record(QR::Matrix44f());
    // Half the eye separation, 0.0325, over a convergence distance of 100, written as 0.065 / 200.
    // The left eye takes both the angle and the separation with a minus sign.
    float toe = std::atan(0.065f / 200.0f);
    RayCameraSlit rightEye(&r, &info, false, toe, 0.065f, 0, 0, 0);
    RayCameraSlit leftEye(&r, &info, false, -toe, -0.065f, 0, 0, 0);
    float cx = (W - 1) / 2.0f, cy = (H - 1) / 2.0f;
    QR::RayDifferential rd = ray(rightEye, cx, cy), ld = ray(leftEye, cx, cy);
    // Each eye moves by half of the 0.065 separation, so the two stand 0.065 apart around the
    // camera position.
    expectNear(rd.ray.origin, QR::Vec3f(0.0325f, 0, 0), 1e-6f);
    expectNear(ld.ray.origin, QR::Vec3f(-0.0325f, 0, 0), 1e-6f);
    EXPECT_NEAR(rd.ray.direction.x, -std::sin(toe), 1e-6f); // turned towards -x
    EXPECT_NEAR(ld.ray.direction.x, std::sin(toe), 1e-6f);
    EXPECT_NEAR(rd.ray.direction.z, -1, 1e-6f);
    // The column looking along +x: the offset along +z.
    QR::RayDifferential side = ray(rightEye, 3 * W / 4.0f - 0.5f, cy);
    // The offset turns with the column: looking along +x, the right-hand side is +z. A fixed
    // offset along x would lose the stereo effect in this direction.
    EXPECT_NEAR(side.ray.origin.z, 0.0325f, 1e-5f);
    EXPECT_NEAR(side.ray.origin.x, 0, 1e-5f);
    EXPECT_NEAR(side.ray.direction.x, 1, 1e-5f);
    // No convergence: no toe-in.
    RayCameraSlit straight(&r, &info, false, 0, 0.065f, 0, 0, 0);
    EXPECT_NEAR(ray(straight, cx, cy).ray.direction.x, 0, 1e-7f);
}

TEST(RayRenderCameras, SlitFalloffTowardsThePoles)
{
    const int W = 64, H = 32;
    IopInfo info = formatOf(W, H);
    RayCameraRecord r = record(QR::Matrix44f());
    float cx = (W - 1) / 2.0f;
    // Measures how far the eye stands from the camera's axis, whichever way the column faces.
    auto offsetAt = [&](const RayCameraSlit& cam, float y) {
        QR::Vec3f o = ray(cam, cx, y).ray.origin;
        return std::sqrt(o.x * o.x + o.z * o.z);
    };
    RayCameraSlit cosine(&r, &info, false, 0, 0.065f, 0, 1, 0);
    // The cosine of the bottom row's latitude equals the sine of its distance from the pole, pi /
    // 64. That leaves about 0.049 of the 0.0325 offset, near 0.0016.
    float pole = static_cast<float>(std::sin(kPi / (2 * H))) * 0.0325f;
    EXPECT_NEAR(offsetAt(cosine, 0), pole, 1e-6f);
    EXPECT_NEAR(offsetAt(cosine, H - 1), pole, 1e-6f);
    // An exponent of 0 turns the cosine factor into 1, so the full offset is kept up to the pole.
    RayCameraSlit flat(&r, &info, false, 0, 0.065f, 0, 0, 0);
    EXPECT_NEAR(offsetAt(flat, 0), 0.0325f, 1e-6f);
    // A linear falloff that starts at the pole itself is never reached by a row.
    RayCameraSlit never(&r, &info, true, 0, 0.065f, static_cast<float>(kPi / 2), 0, 0);
    EXPECT_NEAR(offsetAt(never, 0), 0.0325f, 1e-6f);
    RayCameraSlit linear(&r, &info, true, 0, 0.065f, 0, 0, 0);
    // The first row's latitude is 31/32 of the way to the pole. A linear falloff from the equator
    // leaves 1/32 of the offset there, about 0.001, and at the equator the whole of it.
    float lat0 = static_cast<float>((H - 1) * (kPi / 2) / H);
    EXPECT_NEAR(offsetAt(linear, 0), (kPi / 2 - lat0) / (kPi / 2) * 0.0325f, 1e-6f);
    EXPECT_NEAR(offsetAt(linear, (H - 1) / 2.0f), 0.0325f, 1e-6f);
}

TEST(RayRenderCameras, MotionBlurFormsEqualStaticOnesAtEveryTime)
{
    IopInfo info = formatOf(32, 16);
    QR::Vec3f move(0, 1, -2);
    RayCameraRecord r = record(QR::Matrix44f::rotationY(0.2f), 1, 100, &move);
    // Needed for the times between the two keys: without it 0.25 and 0.5 would only repeat the
    // pose of time 0.
    r.transform.interpolate = true;
    RayCameraSphericalMB mono(&r, &info);
    RayCameraSlitMB slit(&r, &info, true, 0.01f, 0.065f, 0.3f, 0);
    for (float t : {0.0f, 0.25f, 0.5f, 1.0f}) {
        // The still cameras are built for time t, while the motion-blur ones read it from the
        // sample. Both must reach the same pose to the last bit, hence the tolerance of 0.
        RayCameraSpherical still(&r, &info, t);
        RayCameraSlit stillSlit(&r, &info, true, 0.01f, 0.065f, 0.3f, 0, t);
        for (float x : {0.0f, 7.5f, 31.0f}) {
            QR::RayDifferential a = ray(mono, x, 3, t), b = ray(still, x, 3, t);
            expectNear(a.ray.origin, b.ray.origin, 0);
            expectNear(a.rayDx.direction, b.rayDx.direction, 0);
            QR::RayDifferential c = ray(slit, x, 3, t), d = ray(stillSlit, x, 3, t);
            expectNear(c.ray.origin, d.ray.origin, 0);
            expectNear(c.rayDy.direction, d.rayDy.direction, 0);
            EXPECT_EQ(c.ray.time, t);
        }
    }
    EXPECT_EQ(slit.project(QR::Vec3f(), 0.5f).x, 0.0f);
}

// The operator's lat-long and slit cameras and their motion-blur forms: rayDx is the ray
// of (x + dx, y) and rayDy that of (x, y + dy), across the wrap seam and at the poles too.
TEST(RayRenderCameras, DifferentialRaysAreTheRaysOfTheOffsetPositions)
{
    IopInfo info = formatOf(32, 16);
    QR::Vec3f move(0, 1, -2);
    RayCameraRecord r = record(QR::Matrix44f::rotationY(0.2f), 1, 100, &move);
    r.transform.interpolate = true;
    // The still cameras are fixed at 0.25 and the samples carry the same time, so one loop can
    // serve the four cameras.
    RayCameraSpherical mono(&r, &info, 0.25f);
    RayCameraSphericalMB monoMB(&r, &info);
    RayCameraSlit slit(&r, &info, true, 0.01f, 0.065f, 0.3f, 0, 0.25f);
    RayCameraSlitMB slitMB(&r, &info, false, 0.01f, 0.065f, 0, 1);
    const QR::ICamera* cameras[] = {&mono, &monoMB, &slit, &slitMB};
    // Whole, fractional and negative steps: a step back or a step of two rows must not be treated
    // as a step of one pixel.
    const float offsets[][2] = {{1, 1}, {0.5f, -2}, {-1, 0.25f}};
    for (const QR::ICamera* cam : cameras)
        for (const auto& o : offsets)
            for (const auto& at :
                 {std::make_pair(0.0f, 0.0f), std::make_pair(31.0f, 7.5f), std::make_pair(12.0f, 15.0f)}) {
                SCOPED_TRACE(testing::Message() << at.first << " " << at.second << " dx " << o[0] << " dy " << o[1]);
                QR::CameraSample s;
                s.x = at.first;
                s.y = at.second;
                s.dx = o[0];
                s.dy = o[1];
                s.time = 0.25f;
                QR::RayDifferential d;
                cam->generateRay(s, d);
                // The reference rays come from shifting the position itself. At column 31 with dx
                // = 1 that is x = 32, past the seam; at row 15 with dy = 1 it is y = 16, past the
                // upper pole.
                QR::CameraSample sx = s, sy = s;
                sx.x += s.dx;
                sy.y += s.dy;
                QR::RayDifferential ax, ay;
                cam->generateRay(sx, ax);
                cam->generateRay(sy, ay);
                expectNear(d.rayDx.origin, ax.ray.origin, 0);
                expectNear(d.rayDx.direction, ax.ray.direction, 0);
                expectNear(d.rayDy.origin, ay.ray.origin, 0);
                expectNear(d.rayDy.direction, ay.ray.direction, 0);
                EXPECT_EQ(d.rayDx.time, 0.25f);
                EXPECT_EQ(d.rayDy.time, 0.25f);
            }
}

// The row engine's tabulated angles: every column's samples (column + jitter, x step 1 / n)
// and every row's give the very rays of generateRay, seam and poles included; another sample
// count, or a table past its bound, gets none.
TEST(RayRenderCameras, TabulatedLatLongAnglesGiveTheSameRays)
{
    for (const auto& size : {std::make_pair(7, 3), std::make_pair(1, 1), std::make_pair(64, 32)})
        for (int n : {1, 5, 16, 67}) {
            SCOPED_TRACE(testing::Message() << size.first << " x " << size.second << ", " << n << " samples");
            IopInfo info = formatOf(size.first, size.second);
            RayCameraRecord r = record(QR::Matrix44f::rotationY(0.7f) * QR::Matrix44f::rotationX(-0.3f));
            RayCameraSpherical cam(&r, &info, 0);
            const float* jitter = Norv::Image::Render::jitter_array(n);
            // Holds two entries per sample, for x and for x + 1 / n, in the order column, then
            // sample.
            const SinCos* columns = cam.columnAngles(n, jitter);
            ASSERT_NE(columns, nullptr);
            EXPECT_EQ(cam.columnAngles(n + 1, jitter), nullptr);
            const float weight = 1.0f / static_cast<float>(n);
            for (int y = 0; y < size.second; ++y)
                for (int x = 0; x < size.first; ++x)
                    for (int i = 0; i < n; ++i) {
                        QR::CameraSample s;
                        // The jitter array has three numbers per sample, of which the second and
                        // third are the x and y offsets within the pixel.
                        s.x = static_cast<float>(x) + jitter[3 * i + 1];
                        s.y = static_cast<float>(y) + jitter[3 * i + 2];
                        s.dx = s.dy = s.weight = weight;
                        s.time = 0.5f;
                        QR::RayDifferential want, got;
                        cam.generateRay(s, want);
                        // Skips the samples of the columns to the left. With n = 5, column 2 and
                        // sample 3 start at (2 * 5 + 3) * 2 = 26, and entry 27 belongs to the
                        // neighbouring ray.
                        const SinCos* c = columns + (static_cast<size_t>(x) * n + i) * 2;
                        // The row angles are computed here for y and y + weight; only the column
                        // angles come from the table. The step must be the same weight as in s, or
                        // rayDx and rayDy would differ.
                        cam.generateRay(cam.polar(s.y), cam.polar(s.y + weight), c[0], c[1], s.time, weight, got);
                        // Walks over the three rays of a differential by pointer to member, so the
                        // main ray and both neighbours face the same exact checks.
                        for (auto seg :
                             {&QR::RayDifferential::ray, &QR::RayDifferential::rayDx, &QR::RayDifferential::rayDy}) {
                            expectNear((got.*seg).origin, (want.*seg).origin, 0);
                            expectNear((got.*seg).direction, (want.*seg).direction, 0);
                            EXPECT_EQ((got.*seg).tMin, (want.*seg).tMin);
                            EXPECT_EQ((got.*seg).tMax, (want.*seg).tMax);
                            EXPECT_EQ((got.*seg).time, (want.*seg).time);
                        }
                        expectNear(got.weight, want.weight, 0);
                        EXPECT_EQ(got.ignoreList.count, 0u);
                    }
        }
    IopInfo wide = formatOf(20000, 10000);
    RayCameraRecord r = record(QR::Matrix44f());
    RayCameraSpherical cam(&r, &wide, 0);
    // 20000 columns with 67 samples of two entries would take 2680000 entries, which is beyond the
    // table's bound. The caller has to be ready for null and fall back on generateRay.
    EXPECT_EQ(cam.columnAngles(67, Norv::Image::Render::jitter_array(67)), nullptr);
    EXPECT_EQ(cam.columnAngles(0, Norv::Image::Render::jitter_array(1)), nullptr);
}

// The camera the scene build installs.
QR::ICamera* builtCamera(Ambrel::Graph& g, double frame = 1, int view = 1)
{
    // The order matters: the camera is read only after validate and prepareRender have run. The
    // tests keep the graph alive for as long as they use the pointer.
    RayRender* op = RayGraph::rayOp(g, frame, view);
    op->validate(true);
    op->prepareRender();
    return op->camera();
}

TEST(RayRenderCameras, SetUpChoosesStaticOrAnimated)
{
    // Several samples alone do not call for an animated camera: with a still transform the plain
    // projective one is installed.
    auto still = RayGraph::renderGraph({{"samples", "3"}});
    EXPECT_NE(dynamic_cast<QR::ProjectiveCamera*>(builtCamera(*still)), nullptr);
    auto moving = RayGraph::renderGraph({{"samples", "3"}}, {{"transform", "{translate {{curve 0 0 2 10} 0 0}}"}});
    EXPECT_NE(dynamic_cast<AnimatedProjectiveCamera*>(builtCamera(*moving)), nullptr);
    // One keyframe for each of the three samples.
    EXPECT_EQ(RayGraph::rayOp(*moving)->cameraRecord()->transform.keyframes.size(), 3u);
    // The transform is animated here too, but samples is not set, and the static camera is
    // expected.
    auto one = RayGraph::renderGraph({}, {{"transform", "{translate {{curve 0 0 2 10} 0 0}}"}});
    EXPECT_NE(dynamic_cast<QR::ProjectiveCamera*>(builtCamera(*one)), nullptr);
    auto sphere = RayGraph::renderGraph({{"projection_mode", "spherical"}});
    EXPECT_NE(dynamic_cast<RayCameraSpherical*>(builtCamera(*sphere)), nullptr);
    auto sphereMoving = RayGraph::renderGraph({{"projection_mode", "spherical"}, {"samples", "2"}},
                                              {{"transform", "{translate {{curve 0 0 2 10} 0 0}}"}});
    EXPECT_NE(dynamic_cast<RayCameraSphericalMB*>(builtCamera(*sphereMoving)), nullptr);
    // The camera's own projection is enough to get the lat-long camera; projection_mode is not set
    // here.
    auto byCamera = RayGraph::renderGraph({}, {{"projection", "spherical"}});
    EXPECT_NE(dynamic_cast<RayCameraSpherical*>(builtCamera(*byCamera)), nullptr);
}

TEST(RayRenderCameras, StereoViewsGetSlitCamerasOthersMono)
{
    auto g = RayGraph::renderGraph({{"projection_mode", "spherical"},
                                    {"stereoScan", "true"},
                                    {"leftView", "left"},
                                    {"rightView", "right"},
                                    {"falloffType", "None"}},
                                   {}, {"left", "right", "other"});
    // Views count from 1 in the order of the list: 1 is left, 2 is right and 3 is other.
    auto* right = dynamic_cast<RayCameraSlit*>(builtCamera(*g, 1, 2));
    ASSERT_NE(right, nullptr);
    // Neither separation nor convergence is set, so this also pins what the defaults lead to: half
    // of 0.065, and the toe-in of a convergence distance of 100.
    EXPECT_FLOAT_EQ(right->halfSeparation, 0.0325f);
    EXPECT_FLOAT_EQ(right->toeIn, std::atan(0.065f / 200.0f));
    EXPECT_EQ(right->falloffExponent, 0.0f);
    auto* left = dynamic_cast<RayCameraSlit*>(builtCamera(*g, 1, 1));
    ASSERT_NE(left, nullptr);
    EXPECT_FLOAT_EQ(left->halfSeparation, -0.0325f);
    EXPECT_FLOAT_EQ(left->toeIn, -std::atan(0.065f / 200.0f));
    // A view named by neither knob gets the mono camera even with stereoScan on.
    EXPECT_NE(dynamic_cast<RayCameraSpherical*>(builtCamera(*g, 1, 3)), nullptr);
    // The view list is shared state that outlives the graph, so it is put back for later tests.
    OutputContext::setViews({"main"});
}

TEST(RayRenderCameras, StereoSetUpReadsTheFalloffConvergenceAndEye)
{
    struct Case {
        const char *falloff, *start, *exponent, *convergence, *left, *right;
        int view;
        bool linear;
        // Filled only for the linear falloff: 30 degrees become about 0.5236 radians. Cosine and
        // None expect 0 although the knob also says 30.
        double falloffStart; // radians
        // The exponent is kept for Cosine alone and is 0 for Linear and None. A convergence
        // distance of 0 or below means parallel eyes, so toeIn is 0 while the separation stays.
        float falloffExponent, halfSeparation, toeIn;
    };
    const float toe = std::atan(0.065f / 200.0f);
    const Case cases[] = {
        {"Linear", "30", "1.5", "100", "left", "right", 2, true, 30 * 0.017453292519943295, 0, 0.0325f, toe},
        {"Cosine", "30", "1.5", "100", "left", "right", 2, false, 0, 1.5f, 0.0325f, toe},
        {"None", "30", "1.5", "100", "left", "right", 2, false, 0, 0, 0.0325f, toe},
        {"Cosine", "0", "1", "0", "left", "right", 2, false, 0, 1, 0.0325f, 0},
        {"Cosine", "0", "1", "-5", "left", "right", 1, false, 0, 1, -0.0325f, 0},
        // Both knobs on the rendered view: the left eye.
        {"Cosine", "0", "1", "100", "right", "right", 2, false, 0, 1, -0.0325f, -toe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.falloff) + " " + c.convergence + " " + c.left + "/" + c.right);
        auto g = RayGraph::renderGraph({{"projection_mode", "spherical"},
                                        {"stereoScan", "true"},
                                        {"leftView", c.left},
                                        {"rightView", c.right},
                                        {"falloffType", c.falloff},
                                        {"separationFalloffStartAngle", c.start},
                                        {"separationFalloffExponent", c.exponent},
                                        {"convergenceDistance", c.convergence}},
                                       {}, {"left", "right"});
        auto* eye = dynamic_cast<RayCameraSlit*>(builtCamera(*g, 1, c.view));
        ASSERT_NE(eye, nullptr);
        EXPECT_EQ(eye->linearFalloff, c.linear);
        // Compared exactly: the angle is converted to radians in double and rounded to float once
        // at the end. Rounding earlier could change the last bit.
        EXPECT_EQ(eye->falloffStart, static_cast<float>(c.falloffStart));
        EXPECT_EQ(eye->falloffExponent, c.falloffExponent);
        EXPECT_FLOAT_EQ(eye->halfSeparation, c.halfSeparation);
        EXPECT_FLOAT_EQ(eye->toeIn, c.toeIn);
    }
    OutputContext::setViews({"main"});
}

TEST(RayRenderCameras, UvCameraIsReportedAndRendersAsPerspective)
{
    auto g = RayGraph::renderGraph({}, {{"projection", "uv"}});
    // The unsupported projection must still leave a usable camera behind, so the render goes on
    // while the operator carries the error text.
    QR::ICamera* cam = builtCamera(*g);
    EXPECT_NE(dynamic_cast<QR::ProjectiveCamera*>(cam), nullptr);
    RayRender* op = RayGraph::rayOp(*g);
    EXPECT_EQ(op->errorMessage(), "RayRender does not support the input camera's uv projection mode.");
}

TEST(RayRenderCameras, DefaultCameraWithoutTheCamInput)
{
    auto g = RayGraph::makeGraph({{"Cube", "Box", {}, {}}, {"S_ZirIvozov1_0", "Render", {"", "Box"}, {}}});
    QR::ICamera* cam = builtCamera(*g);
    auto* p = dynamic_cast<QR::ProjectiveCamera*>(cam);
    ASSERT_NE(p, nullptr);
    // These near and far values belong to the fallback camera; the tests' own records use 1 and
    // 100.
    EXPECT_FLOAT_EQ(p->near, 0.1f);
    EXPECT_FLOAT_EQ(p->far, 10000.0f);
    // The ray through the middle of a 2048 by 1024 image looks straight along -z, so the fallback
    // camera is not turned.
    expectNear(ray(*p, 1023.5f, 511.5f).ray.direction, QR::Vec3f(0, 0, -1), 1e-6f);
}

} // namespace
