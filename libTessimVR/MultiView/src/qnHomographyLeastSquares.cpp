/*
 * Supplies the transfer error of a homography and the least-squares functions that minimise it.
 * Both function classes share residualPair and jacobianPair, one reading matches and the other
 * parallel point lists, and place correspondence j in rows 2j and 2j+1. The refineHomography
 * overloads check their input, copy the matrix into nine doubles, let minimise run
 * Levenberg-Marquardt and write the result back. The vnl_matrix overloads go through the Matrix33
 * ones.
 */
#include "qnHomographyLeastSquares.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>

namespace Quennel {
namespace MultiView {

namespace {
// Makes the residuals depend on the direction of x and not on its length, which a homography
// leaves free. A zero vector passes through undivided.
void unitCopy(const vnl_vector<double>& x, double h[9])
{
    const double n = x.two_norm();
    for (unsigned i = 0; i < 9; ++i)
        h[i] = n != 0.0 ? x[i] / n : x[i];
}

// Divides in double and rounds to float at the end. With h = 1, 0, 0, 0, 1, 0, 0, 0, 2 the point
// (4, 6) has w = 2 and goes to (2, 3). There is no guard for w = 0: the result is then infinite or
// NaN, and callers have to cope with it.
void transfer(const double h[9], float x1, float y1, float& tx, float& ty)
{
    const double w = h[6] * x1 + h[7] * y1 + h[8];
    tx = static_cast<float>((h[0] * x1 + h[1] * y1 + h[2]) / w);
    ty = static_cast<float>((h[3] * x1 + h[4] * y1 + h[5]) / w);
}

// Measured minus transferred, kept signed because the minimiser squares and sums them itself. r
// must already hold 2j + 2 entries.
void residualPair(const double h[9], float x1, float y1, float x2, float y2, vnl_vector<double>& r, unsigned j)
{
    float tx, ty;
    transfer(h, x1, y1, tx, ty);
    r[2 * j] = static_cast<float>(x2 - tx);
    r[2 * j + 1] = static_cast<float>(y2 - ty);
}

void jacobianPair(const double h[9], float x1, float y1, float x2, float y2, vnl_matrix<double>& J, unsigned j)
{
    // g is the reciprocal of the denominator shared by both coordinates. h[0] enters tx alone, so
    // the x residual falls by x1 * g per unit of h[0], and the zeros mark entries that the
    // coordinate does not use.
    const double g = 1.0 / (h[6] * x1 + h[7] * y1 + h[8]);
    const double row0[9] = {
        -x1 * g, -y1 * g, -g, 0, 0, 0, static_cast<float>(x1 * x2) * g, static_cast<float>(y1 * x2) * g, x2 * g};
    const double row1[9] = {
        0, 0, 0, -x1 * g, -y1 * g, -g, static_cast<float>(x1 * y2) * g, static_cast<float>(y1 * y2) * g, y2 * g};
    for (unsigned c = 0; c < 9; ++c) {
        J(2 * j, c) = row0[c];
        J(2 * j + 1, c) = row1[c];
    }
}

// Called from a constructor's initialiser list, before any check could run, hence the null test.
// Seven matches give 14 residuals.
unsigned pairCount(const MatchList* list) { return list ? 2u * static_cast<unsigned>(list->size()) : 0u; }

template <class Function> bool minimise(Function& fn, double h[9])
{
    vnl_vector<double> x(h, 9);
    const double n = x.two_norm();
    // Starting at unit length keeps the nine parameters at a comparable size whatever scale the
    // caller's matrix had.
    if (n != 0.0)
        x /= n;
    vnl_levenberg_marquardt lm(fn);
    lm.minimize_using_gradient(x);
    const double m = x.two_norm();
    for (unsigned i = 0; i < 9; ++i)
        h[i] = m != 0.0 ? x[i] / m : x[i];
    return true;
}

template <class M> void readMatrix(const M& H, double h[9])
{
    for (unsigned i = 0; i < 9; ++i)
        h[i] = H(i / 3, i % 3);
}

// Uses the row-major order of readMatrix, with h[5] at row 1, column 2; the two must stay in step.
template <class M> void writeMatrix(M& H, const double h[9])
{
    for (unsigned i = 0; i < 9; ++i)
        H(i / 3, i % 3) = h[i];
}
} // namespace

// A squared distance, so limits have to be squared too: under the identity, (1, 1) against (4, 5)
// gives 9 + 16 = 25, not 5.
float HomographyFeatureMatchErrorFinder::transferError(const double h[9], float x1, float y1, float x2, float y2)
{
    float tx, ty;
    transfer(h, x1, y1, tx, ty);
    const float dx = x2 - tx, dy = y2 - ty;
    return dx * dx + dy * dy;
}

// One-sided: the first feature is transferred and compared with the second, so swapping the two
// gives a different error.
float HomographyFeatureMatchErrorFinder::transferError(const double h[9], const FeatureMatch& match)
{
    const FeaturePosition a = match.first->getNormalisedPosition();
    const FeaturePosition b = match.second->getNormalisedPosition();
    return transferError(h, a.x, a.y, b.x, b.y);
}

// The residual count is fixed here while the list is held by pointer, so the list must neither
// change length nor go away while the function is in use.
HomographyLeastSquaresFunction::HomographyLeastSquaresFunction(const MatchList* list)
    : vnl_least_squares_function(9, pairCount(list), use_gradient), matches(list)
{}

// fn(j, first point, second point) for every match, in list order.
template <class Fn> static void forEachMatch(const MatchList& list, Fn fn)
{
    // j is both the list position and the residual pair, which keeps f and gradf on the same rows.
    for (unsigned j = 0; j < list.size(); ++j)
        fn(j, list[j]->first->getNormalisedPosition(), list[j]->second->getNormalisedPosition());
}

void HomographyLeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    if (!matches)
        return;
    double h[9];
    unitCopy(x, h);
    forEachMatch(*matches, [&](unsigned j, FeaturePosition a, FeaturePosition b) {
        residualPair(h, a.x, a.y, b.x, b.y, residuals, j);
    });
}

void HomographyLeastSquaresFunction::gradf(const vnl_vector<double>& x, vnl_matrix<double>& jacobian)
{
    if (!matches)
        return;
    double h[9];
    unitCopy(x, h);
    forEachMatch(*matches, [&](unsigned j, FeaturePosition a, FeaturePosition b) {
        jacobianPair(h, a.x, a.y, b.x, b.y, jacobian, j);
    });
}

// Sized by the first list alone, and both methods index the second list with the same j, so the
// second must be at least as long.
HomographyVec2LeastSquaresFunction::HomographyVec2LeastSquaresFunction(const PointList* first, const PointList* second)
    : vnl_least_squares_function(9, first ? 2u * static_cast<unsigned>(first->size()) : 0u, use_gradient),
      firstPoints(first), secondPoints(second)
{}

void HomographyVec2LeastSquaresFunction::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    if (!firstPoints)
        return;
    double h[9];
    unitCopy(x, h);
    for (unsigned j = 0; j < firstPoints->size(); ++j) {
        const FeaturePosition a = (*firstPoints)[j], b = (*secondPoints)[j];
        residualPair(h, a.x, a.y, b.x, b.y, residuals, j);
    }
}

void HomographyVec2LeastSquaresFunction::gradf(const vnl_vector<double>& x, vnl_matrix<double>& jacobian)
{
    if (!firstPoints)
        return;
    double h[9];
    for (unsigned i = 0; i < 9; ++i)
        h[i] = x[i];
    for (unsigned j = 0; j < firstPoints->size(); ++j) {
        const FeaturePosition a = (*firstPoints)[j], b = (*secondPoints)[j];
        jacobianPair(h, a.x, a.y, b.x, b.y, jacobian, j);
    }
}

// Five matches give 10 residuals for nine unknowns; four would give too few. H comes back at unit
// length, so an identity that already fits returns with about 0.577 on its diagonal. True means
// that the minimiser ran, not that it converged.
bool refineHomography(Matrix33& H, const MatchList& matches)
{
    if (matches.size() < 5)
        return false;
    double h[9];
    readMatrix(H, h);
    HomographyLeastSquaresFunction fn(&matches);
    minimise(fn, h);
    writeMatrix(H, h);
    return true;
}

bool refineHomography(Matrix33& H, const PointList& first, const PointList& second)
{
    // The lengths must agree before the function object is built, since it does not compare them
    // itself.
    if (first.size() != second.size() || first.size() < 5)
        return false;
    double h[9];
    readMatrix(H, h);
    HomographyVec2LeastSquaresFunction fn(&first, &second);
    minimise(fn, h);
    writeMatrix(H, h);
    return true;
}

bool refineHomography(vnl_matrix<double>& H, const MatchList& matches)
{
    // The size is checked before the fixed-size copy, which takes exactly nine entries.
    if (H.rows() != 3 || H.cols() != 3)
        return false;
    Matrix33 fixed(H);
    if (!refineHomography(fixed, matches))
        return false;
    H = fixed.as_ref();
    return true;
}

bool refineHomography(vnl_matrix<double>& H, const PointList& first, const PointList& second)
{
    if (H.rows() != 3 || H.cols() != 3)
        return false;
    Matrix33 fixed(H);
    if (!refineHomography(fixed, first, second))
        return false;
    // Assigned after success, so a rejected input leaves the caller's matrix as it was.
    H = fixed.as_ref();
    return true;
}

} // namespace MultiView
} // namespace Quennel
