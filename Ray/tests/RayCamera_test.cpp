// The projective camera: rays through raster positions, projection back to
// the raster, motion vectors.
#include <Ray/qnRayCamera.h>
#include <Ray/qnRayScene.h>
#include <Ray/qnRayShape.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Ray;

namespace {

// The camera-to-raster matrix of a w x h image with pixel centres on integers:
// window identity, scale s = 2 focal / aperture.
Matrix44f rasterMatrix(float w, float h, float s, float n, float f, bool ortho = false, float pixelAspect = 1.0f)
{
    // Applied right to left: the projection first, then the scale, then the shift. Window x from
    // -1 to 1 lands on -0.5 to w - 0.5, for w = 8 on -0.5 to 7.5, which puts pixel centres on 0 to
    // 7.
    Matrix44f R;
    R.translate(Vec3f(w / 2 - 0.5f, h / 2 - 0.5f, 0));
    // The y factor reduces to pixelAspect * w / 2. With aspect 1 it equals the x factor, so a
    // window unit covers as many pixels vertically as horizontally whatever h is.
    R.scale(Vec3f(w / 2, pixelAspect * w / h * h / 2, 1));
    return R * (ortho ? Matrix44f::orthographic(s, n, f) : Matrix44f::perspective(s, n, f));
}

// Starts with a stale ignore count of 5, so each ray made through here also proves that
// generateRay() resets the list and sets the weight.
RaySegment rayAt(const ProjectiveCamera& cam, float x, float y)
{
    CameraSample s;
    s.x = x;
    s.y = y;
    s.dx = s.dy = 1;
    RayDifferential d;
    d.ignoreList.count = 5;
    cam.generateRay(s, d);
    EXPECT_EQ(d.ignoreList.count, 0u);
    EXPECT_EQ(d.weight.x, 1.0f);
    return d.ray;
}

TEST(RayProjectiveCamera, CentreRayRunsDownMinusZ)
{
    for (float w : {4.0f, 2048.0f}) {
        ProjectiveCamera cam(Matrix44f(), rasterMatrix(w, w / 2, 2 * 50 / 24.576f, 1, 100), 1, 100);
        // The image centre lies between pixels, for w = 4 at (1.5, 0.5). Rays start on the near
        // plane, so tMin is 0 and the axial ray spans far - near = 99.
        RaySegment r = rayAt(cam, w / 2 - 0.5f, w / 4 - 0.5f);
        EXPECT_NEAR(r.direction.x, 0, 1e-6f) << w;
        EXPECT_NEAR(r.direction.y, 0, 1e-6f);
        EXPECT_NEAR(r.direction.z, -1, 1e-6f);
        EXPECT_NEAR(r.origin.z, -1, 1e-5f);
        EXPECT_EQ(r.tMin, 0.0f);
        EXPECT_NEAR(r.tMax, 99, 1e-3f);
        EXPECT_EQ(r.kind, 0);
        RaySegment off = rayAt(cam, 0, 0);
        EXPECT_GT(off.tMax, 99.01f); // the far plane measured along a slanted ray
    }
}

TEST(RayProjectiveCamera, ScaleAndPixelAspect)
{
    const float s = 2 * 50 / 24.576f;
    EXPECT_NEAR(s, 4.0690104f, 1e-6f);
    ProjectiveCamera square(Matrix44f(), rasterMatrix(2048, 1024, s, 0.1f, 10000), 0.1f, 10000);
    Vec2f right = square.project(Vec3f(1, 0, -1), 0);
    // A unit offset at depth 1 projects to window x = s, which is 1024 * 4.069, about 4167 pixels
    // from the centre. That is outside the 2048-pixel image, so project() must not clip.
    EXPECT_NEAR(right.x - 1023.5f, 1024 * s, 1e-2f);
    EXPECT_NEAR(right.y, 511.5f, 1e-3f);
    ProjectiveCamera tall(Matrix44f(), rasterMatrix(2048, 1024, s, 0.1f, 10000, false, 2.0f), 0.1f, 10000);
    Vec2f up = tall.project(Vec3f(0, 1, -1), 0), across = tall.project(Vec3f(1, 0, -1), 0);
    // Pixel aspect 2 doubles the vertical scale from 1024 to 2048 and leaves the horizontal one
    // alone, hence the ratio.
    EXPECT_NEAR((up.y - 511.5f) / (across.x - 1023.5f), 2.0f, 1e-5f);
}

TEST(RayProjectiveCamera, OrthographicRaysAreParallelFromTheNearPlane)
{
    Matrix44f c2w = Matrix44f::translation(Vec3f(1, 2, 3));
    ProjectiveCamera cam(c2w, rasterMatrix(8, 4, 0.5f, 2, 50, true), 2, 50);
    for (float x : {0.0f, 3.5f, 7.0f})
        for (float y : {0.0f, 3.0f}) {
            RaySegment r = rayAt(cam, x, y);
            EXPECT_NEAR(r.direction.x, 0, 1e-6f);
            EXPECT_NEAR(r.direction.z, -1, 1e-6f);
            // The camera sits at z = 3 and looks down -z, so the near plane at distance 2 is z =
            // 1. Parallel rays have the same length, 50 - 2 = 48, at every tested position, unlike
            // the slanted perspective rays.
            EXPECT_NEAR(r.origin.z, 3 - 2, 1e-4f);
            EXPECT_NEAR(r.tMax, 48, 1e-3f);
        }
}

TEST(RayProjectiveCamera, ProjectReturnsTheSampleOfTheRay)
{
    Matrix44f c2w = Matrix44f::translation(Vec3f(0.5f, -1, 2)) * Matrix44f::rotationY(0.3f);
    ProjectiveCamera cam(c2w, rasterMatrix(64, 32, 1.7f, 0.5f, 200), 0.5f, 200);
    for (float x : {0.0f, 10.25f, 63.0f})
        for (float y : {0.0f, 17.5f, 31.0f}) {
            RaySegment r = rayAt(cam, x, y);
            // A point along the ray must project back to the ray's own raster position; 0.37 picks
            // one away from both ends. The tolerance of 1e-4 * 64 is 0.0064 pixels.
            Vec3f p = r.origin + r.direction * (0.37f * r.tMax);
            Vec2f back = cam.project(p, 0);
            EXPECT_NEAR(back.x, x, 1e-4f * 64) << x << " " << y;
            EXPECT_NEAR(back.y, y, 1e-4f * 64);
        }
}

TEST(RayProjectiveCamera, PointInTheCameraPlaneDoesNotDivideByZero)
{
    // At z = 0 the point has no depth in front of the camera, so the perspective divisor vanishes.
    // The position is not prescribed here, only that both coordinates stay finite.
    ProjectiveCamera cam(Matrix44f(), rasterMatrix(8, 4, 2, 1, 10), 1, 10);
    Vec2f p = cam.project(Vec3f(1, 1, 0), 0);
    EXPECT_TRUE(std::isfinite(p.x));
    EXPECT_TRUE(std::isfinite(p.y));
}

// One triangle far down -z, in the world unmoved.
class StillShape : public IShape {
public:
    const BBox3f& bounds() const override { return box; }
    bool empty() const override { return false; }
    void build() override {}
    bool intersect(const RaySegment&, float*, Intersection*) const override { return false; }
    void interpolate(const RaySegment&, const RaySegment&, const RaySegment&, Intersection&) const override {}
    // Ignores the time, so the surface does not deform; together with the constant transform of
    // StillInstance this leaves nothing that could move.
    Vec3f objectPosition(const Intersection& hit, float) const override { return hit.objectPosition; }
    BBox3f box;
};

// Supplies the fixed object-to-world step for motionVector(), moving the shape to z = -10.
// bounds() returns the shape's box without that transform, which suffices as no scene is built
// from it.
class StillInstance : public IInstance {
public:
    IShape* shape() const override { return &s; }
    IMaterial* material() const override { return nullptr; }
    Matrix44f transform(float) const override { return Matrix44f::translation(Vec3f(0, 0, -10)); }
    const BBox3f& bounds() const override { return s.box; }
    const RenderSettings* renderSettings() const override { return nullptr; }
    // Mutable because the const shape() has to return a non-const pointer to it.
    mutable StillShape s;
};

TEST(RayProjectiveCamera, StaticMotionVectorIsZero)
{
    ProjectiveCamera cam(Matrix44f(), rasterMatrix(32, 16, 2, 1, 100), 1, 100);
    StillInstance inst;
    Intersection hit;
    hit.instance = &inst;
    hit.objectPosition = Vec3f(0.3f, -0.2f, 0);
    // Uses the world position of the hit, object point plus the shift to z = -10, so the stored
    // raster position is where the camera sees it. With the same place at both times the
    // difference must be 0.
    Vec2f at = cam.project(Vec3f(0.3f, -0.2f, -10), 0);
    hit.rasterPosition = at;
    Vec2f mv = cam.motionVector(hit, 0.5f);
    EXPECT_NEAR(mv.x, 0, 1e-4f);
    EXPECT_NEAR(mv.y, 0, 1e-4f);
}

} // namespace

// rayDx is the ray of (x + dx, y) and rayDy that of (x, y + dy), also for offsets that are
// not one pixel, negative or zero, and they carry the sample's time.
TEST(RayProjectiveCamera, DifferentialRaysAreTheRaysOfTheOffsetPositions)
{
    const Matrix44f c2w = Matrix44f::translation(Vec3f(0.5f, -1, 2)) * Matrix44f::rotationY(0.3f);
    // Both projections are needed: an offset changes the direction of a perspective ray but the
    // origin of an orthographic one.
    const ProjectiveCamera cameras[] = {ProjectiveCamera(c2w, rasterMatrix(64, 32, 1.7f, 0.5f, 200), 0.5f, 200),
                                        ProjectiveCamera(c2w, rasterMatrix(64, 32, 0.5f, 2, 50, true), 2, 50)};
    const float offsets[][2] = {{1, 1}, {0.5f, -2}, {0, 3.25f}};
    for (const ProjectiveCamera& cam : cameras)
        for (const auto& o : offsets)
            for (float x : {0.0f, 10.25f, 63.0f}) {
                SCOPED_TRACE(testing::Message() << x << " dx " << o[0] << " dy " << o[1]);
                CameraSample s;
                s.x = x;
                s.y = 17.5f;
                s.dx = o[0];
                s.dy = o[1];
                s.time = 0.75f;
                RayDifferential d;
                cam.generateRay(s, d);
                // The expected rays come from shifting the sample itself, in x for one and in y
                // for the other, and generating their main rays. Results are compared exactly, so
                // both paths must do the same arithmetic.
                CameraSample sx = s, sy = s;
                sx.x += s.dx;
                sy.y += s.dy;
                RayDifferential ax, ay;
                cam.generateRay(sx, ax);
                cam.generateRay(sy, ay);
                for (const auto& [got, want] : {std::make_pair(d.rayDx, ax.ray), std::make_pair(d.rayDy, ay.ray)}) {
                    EXPECT_EQ(got.origin, want.origin);
                    EXPECT_EQ(got.direction, want.direction);
                    EXPECT_EQ(got.tMin, want.tMin);
                    EXPECT_EQ(got.tMax, want.tMax);
                    EXPECT_EQ(got.time, 0.75f);
                }
                // And they differ from the main ray wherever the offset does not vanish.
                EXPECT_EQ(d.rayDx.direction == d.ray.direction && d.rayDx.origin == d.ray.origin, o[0] == 0);
                // Independent of generateRay(): the middle of rayDy must project to the shifted
                // row, so dy = -2 lands on y = 15.5 with x unchanged.
                Vec2f back = cam.project(d.rayDy.origin + d.rayDy.direction * (0.5f * d.rayDy.tMax), 0);
                EXPECT_NEAR(back.x, x, 1e-3f);
                EXPECT_NEAR(back.y, 17.5f + o[1], 1e-3f);
            }
}
