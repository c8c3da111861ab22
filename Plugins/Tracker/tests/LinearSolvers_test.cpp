/*
 * Solves small 2 x 2 systems with a Cholesky and an SVD solver and compares the steps with
 * hand-computed ones. Both return 0 on success and overwrite the right-hand side with the
 * solution, so inputs are rebuilt or copied between calls. The singular case shows where the two
 * differ.
 */
#include <Tracker/LinearSolvers.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Norv::Image;

namespace {

MatchMatrix matrix2(double a, double b, double c, double d)
{
    MatchMatrix m(2, 2);
    m(0, 0) = a, m(0, 1) = b, m(1, 0) = c, m(1, 1) = d;
    return m;
}

MatchVector vector2(double a, double b)
{
    MatchVector v(2);
    v[0] = a, v[1] = b;
    return v;
}

} // namespace

TEST(LinearSolvers, BothSolveAPositiveDefiniteSystem)
{
    const MatchMatrix H = matrix2(4, 1, 1, 3);
    MatchMatrix A = H;
    MatchVector b = vector2(1, 2), work, s;
    ASSERT_EQ(solveLinearSystemCholesky(A, b), 0);
    // Check: 4/11 + 7/11 = 1 and 1/11 + 21/11 = 2.
    EXPECT_NEAR(b[0], 1.0 / 11, 1e-12);
    EXPECT_NEAR(b[1], 7.0 / 11, 1e-12);
    A = H;
    b = vector2(1, 2);
    int rank = 0;
    ASSERT_EQ(solveLinearSystemSVD(A, b, work, s, rank, 1e-6), 0);
    EXPECT_EQ(rank, 2);
    EXPECT_NEAR(b[0], 1.0 / 11, 1e-12);
    EXPECT_NEAR(b[1], 7.0 / 11, 1e-12);
    // lwork = 3 min + max(2 min, max, 1) for one right-hand side.
    EXPECT_EQ(work.size(), 3u * 2 + 2 * 2);
    EXPECT_EQ(s.size(), 2u);
}

TEST(LinearSolvers, SingularHessianFailsCholeskyButNotDampedSVD)
{
    // Texture in x only.
    const MatchMatrix H = matrix2(5, 0, 0, 0);
    MatchMatrix A = H;
    MatchVector b = vector2(2, 3);
    // The second pivot is 0, so the factorisation stops with a positive code before b is touched;
    // the SVD call below relies on b still being (2, 3).
    EXPECT_GT(solveLinearSystemCholesky(A, b), 0);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], 3);

    MatchMatrix D(2, 2);
    // Only the diagonal is assigned next, so the other entries depend on this clear.
    D.clear();
    D(0, 0) = H(0, 0), D(1, 1) = H(1, 1);
    MatchMatrix damped = H + 0.01 * D;
    MatchVector work, s;
    int rank = 0;
    ASSERT_EQ(solveLinearSystemSVD(damped, b, work, s, rank, 1e-6), 0);
    // Damping scales the diagonal: 5 becomes 5.05 but 0 stays 0, so the matrix is still singular.
    EXPECT_EQ(rank, 1);
    EXPECT_TRUE(std::isfinite(b[0]) && std::isfinite(b[1]));
    EXPECT_NEAR(b[0], 2 / 5.05, 1e-12);
    EXPECT_EQ(b[1], 0); // minimum norm
}

TEST(LinearSolvers, ZeroRightHandSideGivesZeroStep)
{
    MatchMatrix A = matrix2(2, 1, 1, 2), B = A;
    MatchVector b = vector2(0, 0), work, s;
    ASSERT_EQ(solveLinearSystemCholesky(A, b), 0);
    EXPECT_EQ(norm_2(b), 0.0);
    int rank = 0;
    ASSERT_EQ(solveLinearSystemSVD(B, b, work, s, rank, 1e-6), 0);
    EXPECT_EQ(norm_2(b), 0.0);
}
