/*
 * Supplies the epipolar errors and the residual functions that the minimiser drives when refining
 * a fundamental matrix. One function varies all nine entries; the other varies seven numbers from
 * which a matrix of rank at most two is rebuilt. Both give one computeError value per match. The
 * layout fields of the constrained function must be set before it is evaluated.
 */
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"

namespace Quennel {
namespace MultiView {

namespace {
struct EpipolarTerms {
    double r, l0, l1, m0, m1;
};

// With homogeneous points, l is F x1, the line in the second image, and m is F^T x2, the line in
// the first; r is x2^T F x1. The third component of m is not needed by either error.
EpipolarTerms epipolarTerms(const FeatureMatch& match, const Matrix33& F)
{
    const FeaturePosition a = match.first->getNormalisedPosition();
    const FeaturePosition b = match.second->getNormalisedPosition();
    const double x1 = a.x, y1 = a.y, x2 = b.x, y2 = b.y;
    const double l0 = F(0, 0) * x1 + F(0, 1) * y1 + F(0, 2);
    const double l1 = F(1, 0) * x1 + F(1, 1) * y1 + F(1, 2);
    const double l2 = F(2, 0) * x1 + F(2, 1) * y1 + F(2, 2);
    const double m0 = F(0, 0) * x2 + F(1, 0) * y2 + F(2, 0);
    const double m1 = F(0, 1) * x2 + F(1, 1) * y2 + F(2, 1);
    return {x2 * l0 + y2 * l1 + l2, l0, l1, m0, m1};
}

unsigned residualCount(const MatchList* list) { return list ? static_cast<unsigned>(list->size()) : 0u; }
} // namespace

double FeatureMatchErrorFinder::computeError(const FeatureMatch& match, const Matrix33& F)
{
    const EpipolarTerms t = epipolarTerms(match, F);
    // Squared distance from the second point to its line. With r = 0.1 and l = (0.6, 0.8) this is
    // 0.01 / 1 = 0.01; scaling F cancels out.
    return t.r * t.r / (t.l0 * t.l0 + t.l1 * t.l1);
}

double FeatureMatchErrorFinder::computeSampsonError(const FeatureMatch& match, const Matrix33& F)
{
    const EpipolarTerms t = epipolarTerms(match, F);
    return t.r * t.r / (t.l0 * t.l0 + t.l1 * t.l1 + t.m0 * t.m0 + t.m1 * t.m1);
}

FundamentalMatrixLeastSquaresFunction::FundamentalMatrixLeastSquaresFunction(const MatchList* list)
    : vnl_least_squares_function(9, residualCount(list), no_gradient), matches(list)
{}

void FundamentalMatrixLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    if (!matches)
        return;
    Matrix33 F;
    for (int i = 0; i < 9; ++i)
        F(i / 3, i % 3) = x[i];
    const double norm = F.frobenius_norm();
    if (norm != 0.0)
        F /= norm;
    for (std::size_t i = 0; i < matches->size(); ++i)
        residuals[static_cast<unsigned>(i)] = computeError(*(*matches)[i], F);
}

FundamentalMatrixConstrainedLeastSquaresFunction::FundamentalMatrixConstrainedLeastSquaresFunction(
    const MatchList* list)
    : vnl_least_squares_function(7, residualCount(list), no_gradient), matches(list)
{}

// Fixing the anchor entry removes the free scale. p[0..2] fill the free column and p[3..4] the
// rest of the anchor column, top to bottom: with anchorRow 1 they go to rows 0 and 2.
Matrix33 FundamentalMatrixConstrainedLeastSquaresFunction::matrixOf(const vnl_vector<double>& p) const
{
    const double d = anchorValue;
    Matrix33 F(0.0);
    for (int r = 0; r < 3; ++r)
        F(r, freeColumn) = d * p[static_cast<unsigned>(r)];
    F(anchorRow, anchorColumn) = d;
    unsigned next = 3;
    for (int r = 0; r < 3; ++r)
        if (r != anchorRow)
            F(r, anchorColumn) = d * p[next++];
    // Needs both other columns complete. Being their combination, this column keeps the
    // determinant at zero whatever p holds.
    for (int r = 0; r < 3; ++r)
        F(r, dependentColumn) = p[5] * F(r, anchorColumn) + p[6] * F(r, freeColumn);
    return F;
}

void FundamentalMatrixConstrainedLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    if (!matches)
        return;
    const Matrix33 F = matrixOf(x);
    for (std::size_t i = 0; i < matches->size(); ++i)
        residuals[static_cast<unsigned>(i)] = computeError(*(*matches)[i], F);
}

} // namespace MultiView
} // namespace Quennel
