/*
 * Tests two-view geometry on small cameras built by hand and on the synthetic TwoViewScene, whose
 * trueF is the reference. Fundamental matrices are built from camera pairs, carried from
 * normalised to pixel coordinates and turned into epipoles, lines, feet and a plane homography;
 * two further tests search for the focal length hidden in F. Normalised coordinates run from -1 to
 * 1 over a camera box, so a relation can be checked in either system. Feature positions are
 * floats, which is why checks through them allow more error than plain matrix identities.
 */
#include "../src/qnEpipolarGeometry.h"
#include "../src/qnFocalLength.h"

#include "TwoViewFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::MultiView;
using TwoViewFixtures::TwoViewScene;

TEST(EpipolarGeometry, FundamentalOfTwoCanonicalCameras)
{
    Matrix34 P1(0.0), P2(0.0);
    P1(0, 0) = P1(1, 1) = P1(2, 2) = 1.0;
    P2 = P1;
    P2(0, 3) = 1.0;
    Matrix33 F;
    fundamentalFromCameras(F, CameraMatrix(P1), CameraMatrix(P2));
    // With P1 = [I | 0] and P2 = [I | t], F is [t]x. For t = (1, 0, 0) its only entries are -1 and
    // 1, with Frobenius norm sqrt(2), so the unit-norm result holds -s and s. The sign is pinned
    // as well as the direction.
    const double s = 1.0 / std::sqrt(2.0);
    const double expected[9] = {0, 0, 0, 0, 0, -s, 0, s, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(F(i / 3, i % 3), expected[i], 1e-15) << i;
}

TEST(EpipolarGeometry, PixelFundamentalMatchesPixelPositions)
{
    TwoViewScene scene(10, 0.3, 0.05, 0.0, 0.0);
    Matrix33 pixel;
    fundamentalToPixel(pixel, scene.trueF, Box2i{0, 0, 1919, 1079});
    EXPECT_NEAR(pixel.frobenius_norm(), 1.0, 1e-12);
    // Normalised (-1, -1) is pixel (0, 0) and (1, 1) is (1920, 1080): N maps them so.
    Matrix33 via;
    fundamentalToPixel(via, scene.trueF, 0, 0, 1919, 1079);
    EXPECT_EQ(via, pixel);
    // y2 = -y1 relates normalised (-1, -1) to (1, 1); in pixels (0, 0) to (1920, 1080).
    Matrix33 flip(0.0);
    flip(1, 2) = 1.0;
    flip(2, 1) = 1.0;
    Matrix33 flipPixel;
    fundamentalToPixel(flipPixel, flip, 0, 0, 1919, 1079);
    EXPECT_EQ(dot_product(Vector3(1, 1, 1), flip * Vector3(-1, -1, 1)), 0.0);
    EXPECT_NEAR(dot_product(Vector3(1920, 1080, 1), flipPixel * Vector3(0, 0, 1)), 0.0, 1e-12);
    // Counterpart to the zero above, so a vanishing matrix cannot pass. One pixel down is 1/540 in
    // normalised y, and the unit norm roughly halves that: about 9e-4, well over the bound.
    EXPECT_GT(std::fabs(dot_product(Vector3(1920, 1080, 1), flipPixel * Vector3(0, 1, 1))), 1e-4);
    for (const FeatureMatch* m : scene.matches) {
        const FeaturePosition a = m->first->getPosition(), b = m->second->getPosition();
        const Vector3 x1(a.x, a.y, 1.0), x2(b.x, b.y, 1.0);
        // The raw product scales with F and says nothing about distance. Dividing by the length of
        // the line's normal (l[0], l[1]) turns it into pixels.
        const double r = dot_product(x2, pixel * x1);
        const Vector3 l = pixel * x1;
        EXPECT_LT(std::fabs(r) / std::hypot(l[0], l[1]), 0.01); // pixels from the line
    }
}

TEST(EpipolarGeometry, EpipolesLinesAndFeet)
{
    // The second camera steps forward as well, so both epipoles are finite.
    Matrix34 P1(0.0), P2;
    P1(0, 0) = P1(1, 1) = P1(2, 2) = 1.0;
    P2.update(rotationFromAxisAngle(Vector3(0.1, -0.2, 0.05)).as_ref(), 0, 0);
    P2.set_column(3, Vector3(0.4, -0.3, 1.5));
    Matrix33 G;
    fundamentalFromCameras(G, CameraMatrix(P1), CameraMatrix(P2));
    Vector3 e1, e2;
    // e1 is the right null vector of G and e2 the left one, both scaled to a third component of
    // exactly 1. That scaling works here only because neither epipole lies at infinity.
    epipolesFromFundamental(G, e1, e2);
    EXPECT_EQ(e1[2], 1.0);
    EXPECT_EQ(e2[2], 1.0);
    EXPECT_LT((G * e1).magnitude(), 1e-9 * e1.magnitude());
    EXPECT_LT((G.transpose() * e2).magnitude(), 1e-9 * e2.magnitude());
    Vector3 p1, p2;
    pixelEpipolesFromFundamental(G, p1, p2, Box2i{0, 0, 1919, 1079});
    // A box of 1920 x 1080 maps -1 to 0 and 1 to the full size, hence (e + 1) x 960 and (e + 1) x
    // 540. The tolerance grows with the coordinate because an epipole may lie far outside the
    // image.
    EXPECT_NEAR(p1[0], (e1[0] + 1.0) * 960.0, 1e-6 * std::fabs(p1[0]) + 1e-6);
    EXPECT_NEAR(p1[1], (e1[1] + 1.0) * 540.0, 1e-6 * std::fabs(p1[1]) + 1e-6);

    TwoViewScene scene(4, 0.3, 0.05, 0.0, 0.0);

    const FeatureMatch& m = *scene.matches[0];
    const FeaturePosition a = m.first->getNormalisedPosition(), b = m.second->getNormalisedPosition();
    EXPECT_LT(epipolarDistance(scene.trueF, a, b), 1e-5);
    EXPECT_LT(epipolarDistanceTransposed(scene.trueF, a, b), 1e-5);
    // A true match is near 0 in both directions. Only a point moved off its line shows that the
    // two functions measure against different lines.
    const FeaturePosition off{b.x, b.y + 0.1f};
    EXPECT_NE(epipolarDistance(scene.trueF, a, off), epipolarDistanceTransposed(scene.trueF, a, off));
    const EpipolarLine l = epipolarLine(scene.trueF, a);
    const EpipolarLine lt = epipolarLineTransposed(scene.trueF, b);
    EXPECT_NEAR(l.a * b.x + l.b * b.y + l.c, 0.0, 1e-5);
    EXPECT_NEAR(lt.a * a.x + lt.b * a.y + lt.c, 0.0, 1e-5);

    // A point that lies on its own line projects onto itself.
    vnl_matrix<double> S(3, 3, 0.0);
    S(0, 1) = -1.0; // l = (-y, x, 0): every point lies on its line through the origin
    S(1, 0) = 1.0;
    FeaturePosition foot, direction;
    // For (0.3, 0.4) the line is (-0.4, 0.3, 0), and -0.12 + 0.12 = 0, so the foot must be the
    // point itself.
    projectOntoEpipolarLine(S, foot, direction, FeaturePosition{0.3f, 0.4f});
    EXPECT_NEAR(foot.x, 0.3f, 1e-6);
    EXPECT_NEAR(foot.y, 0.4f, 1e-6);
    EXPECT_NEAR(std::hypot(direction.x, direction.y), 1.0, 1e-6);
    projectOntoEpipolarLineTransposed(S.transpose(), foot, direction, FeaturePosition{-0.2f, 0.5f});
    EXPECT_NEAR(foot.x, -0.2f, 1e-6);
    EXPECT_NEAR(foot.y, 0.5f, 1e-6);
}

TEST(EpipolarGeometry, HomographyFromFundamentalTransfersAPlane)
{
    TwoViewScene scene(4, 0.3, 0.05, 0.0, 0.0);
    // Matches of points on the plane z = 5, taken through the two normalised cameras.
    MatchList planar;
    for (int i = 0; i < 12; ++i) {
        // x runs from -1 to 1.2 while the sine bends y, so the points are not collinear; points on
        // a single line would not determine a homography.
        const Vector4 X(-1.0 + 0.2 * i, 0.3 * std::sin(i), 5.0, 1.0);
        const vnl_vector_fixed<double, 3> a = scene.P1 * X, b = scene.P2 * X;
        const float ax = static_cast<float>(a[0] / a[2]), ay = static_cast<float>(a[1] / a[2]);
        const float bx = static_cast<float>(b[0] / b[2]), by = static_cast<float>(b[1] / b[2]);
        planar.push_back(scene.add((ax + 1) * 960, (ay + 1) * 540, (bx + 1) * 960, (by + 1) * 540));
    }
    vnl_matrix<double> H;
    homographyFromFundamental(H, scene.trueF, planar);
    EXPECT_NEAR(H.frobenius_norm(), 1.0, 1e-12);
    for (const FeatureMatch* m : planar) {
        const FeaturePosition a = m->first->getNormalisedPosition(), b = m->second->getNormalisedPosition();
        const vnl_vector<double> t = H * vnl_vector<double>(Vector3(a.x, a.y, 1.0).as_ref());
        // H is known only up to scale, so the transferred point is divided by its third component
        // before comparing.
        EXPECT_NEAR(t[0] / t[2], b.x, 1e-4);
        EXPECT_NEAR(t[1] / t[2], b.y, 1e-4);
    }
}

TEST(FocalLength, RecoversTheFocalOfAnEssentialMatrix)
{
    // E0 = [t]x R for a small turn and a sideways step; F = K^-T E0 K^-1, K = diag(2, 2, 1).
    Matrix33 R = rotationFromAxisAngle(Vector3(0.05, 0.2, -0.1));
    Matrix33 T(0.0);
    // T is the cross-product matrix of t = (1, 0.1, 0.2).
    T(0, 1) = -0.2;
    T(0, 2) = 0.1;
    T(1, 0) = 0.2;
    T(1, 2) = -1.0;
    T(2, 0) = -0.1;
    T(2, 1) = 1.0;
    const Matrix33 E0 = T * R;
    Matrix33 Kinv(0.0);
    Kinv(0, 0) = Kinv(1, 1) = 0.5;
    Kinv(2, 2) = 1.0;
    const Matrix33 F = Kinv.transpose() * E0 * Kinv;
    Matrix33 E;
    double focal = 0.0;
    estimateFocalLengthFromFundamental(F, E, focal, 1.0);
    EXPECT_NEAR(focal, 2.0, 1e-3);
    vnl_svd<double> svd(E.as_ref());
    // An essential matrix has two equal non-zero singular values, so their ratio tells how well
    // the focal removed K from F.
    EXPECT_NEAR(svd.W(1) / svd.W(0), 1.0, 1e-2);

    FocalLengthCostFunction cost(F, 1.0);
    vnl_vector<double> x(1, 2.0);
    // At the true focal K^T F K is E0 again, so the cost vanishes.
    EXPECT_NEAR(cost.f(x), 0.0, 1e-9);
}

TEST(FocalLength, AMinimumAtTheGridEdgeStaysNearIt)
{
    // F of focal 20: the grid's best lies at its far end.
    Matrix33 T(0.0);
    T(1, 2) = -1.0;
    T(2, 1) = 1.0;
    const Matrix33 R = rotationFromAxisAngle(Vector3(0.0, 0.3, 0.0));
    Matrix33 Kinv(0.0);
    Kinv(0, 0) = Kinv(1, 1) = 0.05;
    Kinv(2, 2) = 1.0;
    const Matrix33 F = Kinv.transpose() * (T * R) * Kinv;
    Matrix33 E;
    double focal = 0.0;
    estimateFocalLengthFromFundamental(F, E, focal, 1.0);
    // The true value 20 is out of reach, so the result is held within 0.1 to 10 and must land near
    // the upper end. A caller gets an edge value here, whereas estimateFocalLengthFromPairs
    // returns false when its cost does not turn inside the grid.
    EXPECT_GE(focal, 0.1);
    EXPECT_LE(focal, 10.0);
    EXPECT_GT(focal, 9.0);
}
