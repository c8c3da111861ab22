/*
 * Checks a single camera: the pixel and normalised projections it keeps in step, depth signs, lens
 * correction of its features, and the lifetime of features, links and images. Normalised
 * coordinates run from -1 to 1 over the image box, whose corners are inclusive, so a box ending at
 * 1919 is 1920 wide. The geometry tests work mostly from a canonical camera at the origin looking
 * along +z. The feature tests hand heap-allocated features to the camera, which then deletes them,
 * so a pointer kept by a test is valid only while the camera still holds it.
 */
#include "libTessimVR/MultiView/qnCamera.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quennel::MultiView;

namespace {
Matrix34 canonical()
{
    Matrix34 P(0.0);
    P(0, 0) = P(1, 1) = P(2, 2) = 1.0;
    return P;
}

// The camera takes over the new feature; the returned pointer is for looking at it, not for
// deleting it.
Feature* addFeature(Camera& c, float x, float y)
{
    Feature* f = new Feature(&c);
    f->setPosition(x, y);
    c.addFeature(f);
    return f;
}

// Returns the homogeneous result without dividing by its third component, which is enough for
// normalisation matrices because they leave that component at 1.
vnl_vector_fixed<double, 3> apply(const Matrix33& N, double x, double y)
{
    return N * vnl_vector_fixed<double, 3>(x, y, 1.0);
}
} // namespace

TEST(CameraGeometry, ConstructionScalesTheBoxAndTheAnalysisScale)
{
    const Camera full(0, Box2i{0, 0, 1919, 1079}, 0.0, 1.0f);
    EXPECT_EQ(full.box.x1, 1919);
    EXPECT_EQ(full.box.y1, 1079);
    EXPECT_DOUBLE_EQ(full.analysisScale, 0.375);
    const Camera half(0, Box2i{0, 0, 1919, 1079}, 0.0, 2.0f);
    // Half of 1920 is 960, so the inclusive corner becomes 959, not 1919 / 2. The analysis scale
    // doubles in return: 1920 * 0.375 and 960 * 0.75 are both 720.
    EXPECT_EQ(half.box.x1, 959);
    EXPECT_EQ(half.box.y1, 539);
    EXPECT_DOUBLE_EQ(half.analysisScale, 0.75);
    EXPECT_EQ(half.knownFocalLength, -1.0);
    EXPECT_FALSE(half.pixelMatrix.valid);
}

TEST(CameraGeometry, ProjectionSettersKeepBothMatricesInStep)
{
    Camera c(0, Box2i{0, 0, 1919, 1079}, 0.0, 1.0f);
    const Matrix33 N = c.getNormalisationMatrix();
    EXPECT_NEAR(apply(N, 0, 0)[0], -1.0, 1e-15);
    EXPECT_NEAR(apply(N, 0, 0)[1], -1.0, 1e-15);
    // The far edge lies at 1920, one past the last inclusive pixel.
    EXPECT_NEAR(apply(N, 1920, 1080)[0], 1.0, 1e-15);
    EXPECT_NEAR(apply(N, 1920, 1080)[1], 1.0, 1e-15);

    Matrix34 P = canonical();
    P(0, 2) = 960.0;
    P(1, 2) = 540.0;
    P(0, 0) = P(1, 1) = 1000.0;
    P(2, 3) = 2.0;
    c.setPixelProjection(P);
    EXPECT_TRUE(c.normalisedMatrix.valid);
    EXPECT_LT((c.normalisedMatrix.P - N * P).frobenius_norm(), 1e-12);
    const Matrix34 normalised = c.normalisedMatrix.P;
    // Feeding the result to the opposite setter must recover the pixel matrix; the looser bound
    // leaves room for the rounding of the inverse.
    c.setNormalisedProjection(normalised);
    EXPECT_LT((c.pixelMatrix.P - P).frobenius_norm(), 1e-9);
}

TEST(CameraGeometry, NormalisationMatrixUsesTheBoxOriginTheSettersDoNot)
{
    Camera c(0, Box2i{0, 0, 99, 49}, 0.0, 1.0f);
    // Moves the box without changing its size of 100 by 50, so only the handling of the origin can
    // make a difference.
    c.box = Box2i{10, 20, 109, 69};
    EXPECT_NEAR(apply(c.getNormalisationMatrix(), 10, 20)[0], -1.0, 1e-12);
    c.setPixelProjection(canonical());
    // N maps x = 0 to -1: its first row is (2 / w, 0, -1).
    EXPECT_NEAR(c.normalisedMatrix.P(0, 2), -1.0, 1e-12);
    EXPECT_NEAR(c.normalisedMatrix.P(0, 0), 0.02, 1e-12);
}

TEST(CameraGeometry, KnownCalibration)
{
    Camera c(0, Box2i{0, 0, 1999, 999}, 0.0, 1.0f);
    c.knownFocalLength = 1000.0;
    const Matrix33 K = c.getKnownCalibration();
    // Twice the focal length over the box size: 2000 / 2000 in x and 2000 / 1000 in y.
    EXPECT_DOUBLE_EQ(K(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(K(1, 1), 2.0);
    EXPECT_DOUBLE_EQ(K(2, 2), -1.0);
    EXPECT_EQ(K(0, 2), 0.0);
}

TEST(CameraGeometry, PointBehindTakesTheSignOfW)
{
    Camera c(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    c.setNormalisedProjection(canonical());
    struct Case {
        HomogeneousPoint p;
        bool behind;
    } cases[] = {{{0, 0, 5, 1}, false}, {{0, 0, -5, -1}, false}, {{0, 0, -5, 1}, true}, {{0, 0, 5, -1}, true}};
    // (0, 0, -5, -1) is the same point as (0, 0, 5, 1), so Z alone cannot decide; a point is
    // behind when Z and W differ in sign.
    for (const Case& k : cases)
        EXPECT_EQ(c.isPointBehind(k.p), k.behind) << k.p.Z << " " << k.p.W;
}

TEST(CameraGeometry, MorePointsBehindNeedsAMajority)
{
    Camera c(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    c.setNormalisedProjection(canonical());
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::unique_ptr<Point3D>> points;
    auto add = [&](float z) {
        tracks.push_back(std::make_unique<Track>());
        tracks.back()->addFeature(addFeature(c, 50, 50), 1.0f);
        points.push_back(std::make_unique<Point3D>(tracks.back().get(), 0.0f, 0.0f, z));
    };
    add(-1.0f);
    add(1.0f);
    EXPECT_FALSE(c.hasMorePointsBehind()); // a tie
    // Now two of three points are behind, a strict majority.
    add(-2.0f);
    EXPECT_TRUE(c.hasMorePointsBehind());
    // Each point was built on a raw pointer to its track, so the points go first.
    points.clear();
    tracks.clear();
}

TEST(CameraGeometry, UndistortThenRestoreGivesThePositionsBack)
{
    Camera c(0, Box2i{0, 0, 639, 479}, 0.0, 1.0f);
    const float xs[][2] = {{0.0f, 0.0f}, {320.0f, 240.0f}, {10.5f, 470.25f}, {639.0f, 1.0f}};
    for (const auto& p : xs)
        addFeature(c, p[0], p[1]);
    // A squeeze without distortion coefficients is no distortion: nothing is undistorted and
    // positions pass through unchanged.
    LensModel none;
    none.anamorphic = true;
    none.squeeze = 2.0f;
    EXPECT_FALSE(c.undistortFeatures(none));
    EXPECT_FLOAT_EQ(c.getUndistortedPosition(*c.features[2], none).x, 10.5f);

    LensModel lens;
    lens.setCoefficient(0, 0.08f);
    lens.asymmetricX = 0.01f;
    EXPECT_FALSE(c.restoreFeaturePositions()); // nothing saved, features present
    // Has to be computed before the features are undistorted, because afterwards the same call
    // returns the stored position as it is.
    const FeaturePosition expected = c.getUndistortedPosition(*c.features[0], lens);
    ASSERT_TRUE(c.undistortFeatures(lens));
    EXPECT_NEAR(c.features[0]->getPosition().x, expected.x, 1e-3);
    EXPECT_NE(c.features[0]->getPosition().x, 0.0f);
    EXPECT_FALSE(c.undistortFeatures(lens)); // already undistorted
    // Undistorted state: positions are taken as they are.
    EXPECT_EQ(c.getUndistortedPosition(*c.features[0], lens).x, c.features[0]->getPosition().x);
    // The inverse brings an undistorted position back to the measured one.
    const FeaturePosition back = c.getDistortedPosition(c.features[2]->getPosition(), lens);
    EXPECT_NEAR(back.x, 10.5f, 0.01f);
    EXPECT_NEAR(back.y, 470.25f, 0.01f);
    ASSERT_TRUE(c.restoreFeaturePositions());
    for (std::size_t i = 0; i < c.features.size(); ++i) {
        EXPECT_NEAR(c.features[i]->getPosition().x, xs[i][0], 1e-3);
        EXPECT_NEAR(c.features[i]->getPosition().y, xs[i][1], 1e-3);
    }
    EXPECT_TRUE(c.savedPositions.empty());

    Camera empty(1, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    // A camera without features has nothing to restore, which counts as success, unlike the camera
    // above that had features but no saved positions.
    EXPECT_TRUE(empty.restoreFeaturePositions());
}

TEST(CameraGeometry, OrientationFloodsThroughSharedPoints)
{
    // Two cameras at x = 0 and x = 1 looking along +z see two points; the second camera
    // and one point start with the wrong sign.
    Camera a(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f), b(1, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    Matrix34 Pa = canonical(), Pb = canonical();
    // The last column is minus the centre for an unrotated camera, so -1 puts the camera at x = 1.
    Pb(0, 3) = -1.0;
    a.setNormalisedProjection(Pa);
    // Negating the matrix leaves every projected position the same but flips the sign of the
    // depth.
    b.setNormalisedProjection(-Pb);
    const float X[2][3] = {{0.2f, 0.1f, 4.0f}, {-0.3f, 0.2f, 5.0f}};
    Track tracks[2];
    std::unique_ptr<Point3D> points[2];
    for (int i = 0; i < 2; ++i) {
        const float x = X[i][0], y = X[i][1], z = X[i][2];
        // Takes normalised -1 to 1 to pixels 0 to 100: for the first point x / z is 0.05, which
        // gives 52.5.
        tracks[i].addFeature(addFeature(a, (x / z + 1.0f) * 50.0f, (y / z + 1.0f) * 50.0f), 1.0f);
        tracks[i].addFeature(addFeature(b, ((x - 1.0f) / z + 1.0f) * 50.0f, (y / z + 1.0f) * 50.0f), 1.0f);
        // Scaling all four coordinates by -1 keeps the second point where it is and only reverses
        // its sign.
        const float s = i == 0 ? 1.0f : -1.0f;
        points[i] = std::make_unique<Point3D>(&tracks[i], s * x, s * y, s * z, s);
        points[i]->setMarked(false);
    }
    // Declares the first camera's sign correct, which makes it the seed: its points are turned to
    // agree with it, and the second camera is then turned to agree with the points.
    a.pointsOriented = true;
    a.orientPoints();
    EXPECT_TRUE(b.pointsOriented);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(points[i]->isMarked());
        EXPECT_GT(points[i]->getPosition().W, 0.0f) << i;
        EXPECT_FALSE(a.isPointBehind(points[i]->getPosition()));
        EXPECT_FALSE(b.isPointBehind(points[i]->getPosition()));
    }
    EXPECT_GT(b.normalisedMatrix.P(2, 2), 0.0);
    for (auto& p : points)
        p.reset();
}

TEST(CameraFeatures, AFeatureListedTwiceIsDeletedOnceWithAllItsEntries)
{
    // Held by pointer so that the destructor can be run inside the test.
    auto c = std::make_unique<Camera>(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    Feature* twice = addFeature(*c, 1, 1);
    Feature* other = addFeature(*c, 2, 2);
    c->addFeature(twice);
    // Both entries must go with the single deletion; one left behind would point at freed memory.
    c->deleteFeature(twice);
    EXPECT_EQ(c->features, std::vector<Feature*>{other});
    Feature* again = addFeature(*c, 3, 3);
    c->addFeature(again);
    c->deleteUntrackedFeatures();
    EXPECT_TRUE(c->features.empty());
    c->addFeature(new Feature(c.get()));
    c->addFeature(c->features[0]);
    c.reset(); // one deletion only
}

TEST(CameraFeatures, DeleteAndUntrackedFeaturesKeepTheOthersInOrder)
{
    Camera c(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    Feature* a = addFeature(c, 1, 1);
    Feature* b = addFeature(c, 2, 2);
    Feature* d = addFeature(c, 3, 3);
    Track t;
    t.addFeature(b, 1.0f);
    // Lives on the stack and is not in the camera's list, so the camera must leave it alone.
    Feature stranger;
    c.deleteFeature(&stranger);
    EXPECT_EQ(c.features.size(), 3u);
    // Frees a and d, whose pointers must not be followed from here on.
    c.deleteUntrackedFeatures();
    ASSERT_EQ(c.features.size(), 1u);
    EXPECT_EQ(c.features[0], b);
    (void)a;
    (void)d;
    c.scaleFeatures(0.5f);
    EXPECT_FLOAT_EQ(b->getPosition().x, 1.0f);
    // Deleting a tracked feature also takes it out of its track, leaving no dangling entry there.
    c.deleteFeature(b);
    EXPECT_EQ(t.getFeatureCount(), 0u);
}

TEST(CameraFeatures, MaskedFeaturesAreJudgedThroughTheMaskEdgeModes)
{
    QnTexture<float> mask(4, 1);
    // Besides plain 0 and 1 there are two values just inside them. 0.0002 must not count as 0, nor
    // 0.99985 as 1, which bounds the tolerance of the comparison.
    const float values[4] = {0.0f, 0.0002f, 1.0f, 0.99985f};
    for (int i = 0; i < 4; ++i)
        mask.at(i, 0) = values[i];
    mask.setBorderValue(1.0f);
    struct Case {
        bool whereSet;
        int edgeMode;
        std::vector<float> kept; // x positions left
    } cases[] = {
        {false, 0, {1.5f, 2.5f, 3.5f, 5.5f}}, // 0 goes; outside reads the border 1
        {true, 0, {0.5f, 1.5f, 3.5f}},        // 1 and the border go
        {true, 1, {0.5f, 1.5f, 3.5f, 5.5f}},  // clamp: outside reads 0.99985
    };
    for (const Case& k : cases) {
        Camera c(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
        // The half offsets hit texel centres, so 1.5 reads texel 1; 5.5 lies outside the mask of
        // width 4.
        for (float x : {0.5f, 1.5f, 2.5f, 3.5f, 5.5f})
            addFeature(c, x, 0.0f);
        // One mask serves all cases, so its edge mode is set anew for each.
        mask.setEdgeModes(k.edgeMode, 1);
        c.removeMaskedFeatures(mask, k.whereSet, 1.0f);
        std::vector<float> left;
        for (Feature* f : c.features)
            left.push_back(f->getPosition().x);
        EXPECT_EQ(left, k.kept) << k.whereSet << " " << k.edgeMode;
    }
}

TEST(CameraFeatures, LinksAreSingleAndLeaveWithTheCamera)
{
    Camera a(0, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    auto b = std::make_unique<Camera>(1, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    a.addLink(b.get());
    a.addLink(b.get());
    b->addLink(&a);
    EXPECT_EQ(a.links.size(), 1u);
    // Removing a camera that was not linked has no effect on the existing link.
    a.removeLink(&a);
    EXPECT_TRUE(a.hasLink(b.get()));
    // Destroying the linked camera must clear the entry here, which would otherwise dangle.
    b.reset();
    EXPECT_TRUE(a.links.empty());
}

TEST(CameraFeatures, ReleaseImagesDropsPixelsAndLevels)
{
    Camera c(0, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    QnTexture<float> source(8, 8);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            source.at(i, j) = 1.0f;
    c.imagePyramid.assign(source);
    // Makes sure that there are several levels to release.
    ASSERT_GT(c.imagePyramid.levelCount, 1);
    // The size has to be set before allocating.
    c.image.x.size = c.image.y.size = 4;
    c.image.allocate();
    c.releaseImages();
    EXPECT_EQ(c.image.pixels, nullptr);
    EXPECT_EQ(c.imagePyramid.pixels, nullptr);
    EXPECT_EQ(c.imagePyramid.levelCount, 0);
}
