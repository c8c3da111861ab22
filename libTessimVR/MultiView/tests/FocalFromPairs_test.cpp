#include "../src/qnFocalLength.h"

#include "../src/qnEpipolarGeometry.h"

#include "SceneFixtures.h"

#include <gtest/gtest.h>

using namespace SceneFixtures;

namespace {
struct Rig {
    Scene scene;
    std::vector<Camera*> cameras;
    Rig(int count, double focal)
    {
        for (int i = 0; i < count; ++i) {
            const Matrix34 P =
                lookingCamera(Vector3(0.5 * i, 0.2 * (i % 2), 0.1 * i), Vector3(0.05 * i, 0.15 * i, -0.03 * i), focal);
            cameras.push_back(scene.addCamera(&P));
        }
    }
};
} // namespace

TEST(FocalFromPairs, RecoversTheSharedFocal)
{
    for (int count : {2, 6}) {
        Rig rig(count, 1.25);
        double focal = -1.0;
        ASSERT_TRUE(estimateFocalLengthFromPairs(rig.cameras, focal)) << count;
        EXPECT_NEAR(focal, 1.25, 1e-3) << count;
        double again = -1.0;
        ASSERT_TRUE(estimateFocalLengthFromPairs(rig.cameras, again));
        EXPECT_EQ(again, focal); // seed 0 in every call
    }
}

TEST(FocalFromPairs, NoPairGivesFalseAndLeavesTheFocal)
{
    // One valid camera, or only pairs with coincident centres (F is zero): nothing to fit.
    Rig one(3, 1.25);
    one.cameras[1]->pixelMatrix.valid = false;
    one.cameras[2]->pixelMatrix.valid = false;
    double focal = 7.0;
    EXPECT_FALSE(estimateFocalLengthFromPairs(one.cameras, focal));
    EXPECT_EQ(focal, 7.0);

    Scene scene;
    std::vector<Camera*> nodal;
    for (int i = 0; i < 3; ++i) {
        const Matrix34 P = lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, 0.3 * i, 0.0));
        nodal.push_back(scene.addCamera(&P));
    }
    EXPECT_FALSE(estimateFocalLengthFromPairs(nodal, focal));
    EXPECT_EQ(focal, 7.0);
    EXPECT_FALSE(estimateFocalLengthFromPairs({}, focal));
}

TEST(FocalFromPairs, ResidualVanishesAtTheTrueFocalAndTheGridKeepsTheSmallerOfEqualCosts)
{
    Rig rig(2, 2.0);
    Matrix33 F;
    fundamentalFromCameras(F, rig.cameras[0]->normalisedMatrix, rig.cameras[1]->normalisedMatrix);
    const std::vector<Matrix33> pairs{F / F.frobenius_norm()};
    const FocalLengthLeastSquaresFunction cost(&pairs, static_cast<double>(kWidth) / kHeight, 1.0);
    EXPECT_NEAR(cost.residual(pairs[0], 2.0), 0.0, 1e-9);
    EXPECT_GT(cost.residual(pairs[0], 1.0), 1e-3);

    // A true focal beyond the grid: the cost falls at every grid point, no turn, false.
    Rig far(3, 40.0);
    double focal = 7.0;
    EXPECT_FALSE(estimateFocalLengthFromPairs(far.cameras, focal));
    EXPECT_EQ(focal, 7.0);
}

TEST(FocalFromPairs, EqualGridCostsKeepTheSmallestFocal)
{
    // A sideways step without turning: K^T F K has two equal singular values for every focal,
    // so all grid costs are 0 and the first grid point, 0.1, stays the best.
    Scene scene;
    Matrix34 left(0.0), right(0.0);
    for (int i = 0; i < 3; ++i)
        left(i, i) = right(i, i) = 1.0;
    right(0, 3) = -1.0;
    std::vector<Camera*> cameras{scene.addCamera(&left), scene.addCamera(&right)};
    double focal = 7.0;
    ASSERT_TRUE(estimateFocalLengthFromPairs(cameras, focal));
    EXPECT_NEAR(focal, 0.1, 1e-12);
}
