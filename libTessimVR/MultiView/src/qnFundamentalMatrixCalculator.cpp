/*
 * Estimates a fundamental matrix from feature matches, some of which may be wrong. Worker threads
 * draw seven-match samples, solve each for up to three hypotheses and keep their best in a slot of
 * their own; the slots are then compared, and matches are split into inliers and outliers by
 * Sampson error. Refinement on the inliers follows: first over nine free entries, then, after
 * forcing rank two, over seven parameters that preserve it. Matches agreed with by the user
 * outrank the overall cost when hypotheses are compared.
 */
#include "libTessimVR/MultiView/qnFundamentalMatrixCalculator.h"

#include "qnRobustSampling.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_rpoly_roots.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_det.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

using RobustSampling::kUnknownCost;

namespace {
Matrix33 unitNormCopy(const Matrix33& F)
{
    const double n = F.frobenius_norm();
    return n != 0.0 ? Matrix33(F / n) : F;
}

// (x2 x1, x2 y1, x2, y2 x1, y2 y1, y2, x1, y1, 1), products in single precision.
void designRow(const FeatureMatch& m, vnl_matrix<double>& rows, unsigned r)
{
    const FeaturePosition a = m.first->getNormalisedPosition();
    const FeaturePosition b = m.second->getNormalisedPosition();
    const float x1 = a.x, y1 = a.y, x2 = b.x, y2 = b.y;
    const float v[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0f};
    for (unsigned c = 0; c < 9; ++c)
        rows(r, c) = v[c];
}

// Right singular vector i of the rows, padded with zero rows to a full 9 x 9 V.
Matrix33 rightVector(const vnl_matrix<double>& rows, unsigned i)
{
    vnl_matrix<double> A = rows;
    if (A.rows() < 9) {
        A = vnl_matrix<double>(9, 9, 0.0);
        A.update(rows, 0, 0);
    }
    vnl_svd<double> svd(A, 0.0);
    Matrix33 F;
    for (unsigned k = 0; k < 9; ++k)
        F(k / 3, k % 3) = svd.V()(k, i);
    return F;
}

double det3(const Vector3& a, const Vector3& b, const Vector3& c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - b[0] * (a[1] * c[2] - a[2] * c[1]) + c[0] * (a[1] * b[2] - a[2] * b[1]);
}
} // namespace

// Writes the cubic whose roots a make a A + (1 - a) B singular, highest power first as the root
// finder expects. As a check, a = 0 leaves coefficients[3] = det B, and a = 1 sums all four to det
// A.
void fundamentalCubicCoefficients(const Matrix33& A, const Matrix33& B, double coefficients[4])
{
    // det(a D + B) with D = A - B is multilinear in the columns.
    const Matrix33 D = A - B;
    const Vector3 d0 = D.get_column(0), d1 = D.get_column(1), d2 = D.get_column(2);
    const Vector3 b0 = B.get_column(0), b1 = B.get_column(1), b2 = B.get_column(2);
    coefficients[0] = det3(d0, d1, d2);
    coefficients[1] = det3(d0, d1, b2) + det3(d0, b1, d2) + det3(b0, d1, d2);
    coefficients[2] = det3(d0, b1, b2) + det3(b0, d1, b2) + det3(b0, b1, d2);
    coefficients[3] = det3(b0, b1, b2);
}

FundamentalMatrixCalculator::FundamentalMatrixCalculator(int samples, double inlierThreshold)
    : Forker<FundamentalMatrixCalculator>(this), numSamples(samples), threshold(inlierThreshold)
{}

// Keeps the pointer, so the list must outlive its use here, but userMatches is a snapshot: call
// this again after the list or its user marks change.
void FundamentalMatrixCalculator::setMatches(const MatchList* list)
{
    matches = list;
    userMatches.clear();
    if (!list)
        return;
    for (FeatureMatch* m : *list)
        if (m->first->isUserTrack() || m->userTrack)
            userMatches.push_back(m);
}

// Gives each thread its own rows and hypotheses, so workers write without locking. It has to run
// before computeHypotheses, which indexes these by thread.
void FundamentalMatrixCalculator::allocateWorkerBuffers(int hypothesesPerSample)
{
    const std::size_t n = static_cast<std::size_t>(getNumThreads());
    workerRows_.assign(n, vnl_matrix<double>(7, 9));
    workerHypotheses_.assign(n, std::vector<Matrix33>(static_cast<std::size_t>(hypothesesPerSample)));
}

int FundamentalMatrixCalculator::computeHypotheses(const FeatureMatch* const* sample)
{
    const std::size_t i = static_cast<std::size_t>(getThreadIndex());
    vnl_matrix<double>& rows = workerRows_[i];
    for (unsigned k = 0; k < 7; ++k)
        designRow(*sample[k], rows, k);
    // Seven independent rows in nine unknowns leave a two-dimensional null space, spanned by the
    // last two right singular vectors. Every solution is, up to scale, a mix of F1 and F2.
    const Matrix33 F1 = rightVector(rows, 7), F2 = rightVector(rows, 8);
    double c[4];
    fundamentalCubicCoefficients(F1, F2, c);
    vnl_vector<double> coefficients(c, 4);
    // Nearly real roots are accepted within the tolerance; complex pairs are dropped, so a cubic
    // typically yields one or three hypotheses.
    const vnl_vector<double> roots = vnl_rpoly_roots(coefficients).realroots(1e-12);
    std::vector<Matrix33>& out = workerHypotheses_[i];
    int count = 0;
    for (unsigned j = 0; j < roots.size() && count < static_cast<int>(out.size()); ++j) {
        const double a = roots[j];
        out[static_cast<std::size_t>(count++)] = a * F1 + (1.0 - a) * F2;
    }
    return count;
}

// Each match adds at most threshold, so gross outliers cannot dominate: with threshold 0.01,
// errors 0.002, 0.05 and NaN sum to 0.022. Once the sum passes bound the hypothesis has lost, and
// the remaining matches are skipped.
double FundamentalMatrixCalculator::computeCost(const Matrix33& F, double bound) const
{
    const Matrix33 G = unitNormCopy(F);
    double sum = 0.0;
    for (const FeatureMatch* m : *matches) {
        const double e = computeSampsonError(*m, G);
        sum += std::isnan(e) ? threshold : std::min(e, threshold);
        if (sum > bound)
            return kUnknownCost;
    }
    return sum;
}

// Returns 0 when there are no user matches; all hypotheses then tie and the cost alone decides. A
// NaN error fails the comparison and is not counted.
int FundamentalMatrixCalculator::countUserInliers(const Matrix33& F) const
{
    const Matrix33 G = unitNormCopy(F);
    int count = 0;
    for (const FeatureMatch* m : userMatches)
        if (static_cast<float>(computeSampsonError(*m, G)) < threshold)
            ++count;
    return count;
}

void FundamentalMatrixCalculator::runWorker(std::vector<Candidate>& candidates)
{
    const int t = getThreadIndex(), w = getNumThreads();
    const int k = numSamples / w, s = getSampleSize();
    const int n = static_cast<int>(matches->size());
    std::uint32_t seed = 0;
    std::vector<int> indices;
    // All workers start from the same seed, so each first replays the draws belonging to
    // lower-numbered threads. With 1000 samples and 4 threads, k is 250 and thread 2 discards 500
    // draws before using its own.
    for (int i = 0; i < t * k; ++i)
        RobustSampling::drawSample(seed, n, s, indices);
    Candidate& slot = candidates[static_cast<std::size_t>(t)];
    std::vector<const FeatureMatch*> sample(static_cast<std::size_t>(s));
    int bestCount = 0;
    double bestCost = kUnknownCost;
    for (int i = 0; i < k; ++i) {
        if (isInterrupted())
            return;
        RobustSampling::drawSample(seed, n, s, indices);
        if (isInterrupted())
            return;
        for (int j = 0; j < s; ++j)
            sample[static_cast<std::size_t>(j)] =
                (*matches)[static_cast<std::size_t>(indices[static_cast<std::size_t>(j)])];
        const int m = computeHypotheses(sample.data());
        // This buffer is overwritten by the next sample, which is why a winner is copied into the
        // slot.
        const std::vector<Matrix33>& hypotheses = workerHypotheses_[static_cast<std::size_t>(t)];
        for (int j = 0; j < m; ++j) {
            const Matrix33& H = hypotheses[static_cast<std::size_t>(j)];
            const int g = countUserInliers(H);
            // A higher user count wins whatever its cost: 3 user inliers at cost 0.9 beat 2 at
            // cost 0.1. The old bestCost belongs to a lower count, so it must not serve as the
            // bound here.
            if (g > bestCount) {
                bestCount = g;
                bestCost = computeCost(H, kUnknownCost);
                slot.F = H;
                slot.present = true;
            } else if (g == bestCount) {
                const double c = computeCost(H, bestCost);
                if (c < bestCost) {
                    bestCost = c;
                    slot.F = H;
                    slot.present = true;
                }
            }
        }
    }
}

void FundamentalMatrixCalculator::robustEstimate(Matrix33& F)
{
    // A sample needs seven distinct matches; with fewer the draw would never end.
    if (!matches || static_cast<int>(matches->size()) < getSampleSize())
        return;
    const int w = getNumThreads();
    std::vector<Candidate> candidates(static_cast<std::size_t>(w));
    // A cubic has at most three real roots.
    allocateWorkerBuffers(3);
    run(&FundamentalMatrixCalculator::runWorker, candidates);
    // Leaves F as the caller passed it.
    if (isInterrupted())
        return;
    int bestCount = 0;
    double bestCost = kUnknownCost;
    // The linear solution needs eight matches. It becomes the result to beat, so a candidate
    // replaces it only with more user inliers, or with an equal count and a lower cost.
    if (userMatches.size() >= 8) {
        Matrix33 linear;
        computeLinear(userMatches, linear);
        F = linear;
        bestCount = countUserInliers(F);
        bestCost = computeCost(F, kUnknownCost);
    }
    // Scanning by thread index with strict comparisons lets the lowest index win a tie, whichever
    // worker finished first.
    for (const Candidate& c : candidates) {
        if (!c.present)
            continue;
        const int g = countUserInliers(c.F);
        if (g > bestCount) {
            bestCount = g;
            bestCost = computeCost(c.F, kUnknownCost);
            F = c.F;
        } else if (g == bestCount) {
            const double cost = computeCost(c.F, bestCost);
            if (cost < bestCost) {
                bestCost = cost;
                F = c.F;
            }
        }
    }
}

// Does nothing without an inlier list. That list must not be the one matches points to, since it
// is cleared before matches is read. A NaN error fails the test and lands among the outliers.
void FundamentalMatrixCalculator::findInliers(const Matrix33& F)
{
    if (!inliers || !matches)
        return;
    inliers->clear();
    if (outliers)
        outliers->clear();
    const Matrix33 G = unitNormCopy(F);
    for (FeatureMatch* m : *matches) {
        if (threshold > computeSampsonError(*m, G))
            inliers->push_back(m);
        else if (outliers)
            outliers->push_back(m);
    }
}

// True says only that there were at least seven matches; an interrupted search still returns true,
// so calculate checks for interruption itself.
bool FundamentalMatrixCalculator::calculateRobust(Matrix33& F)
{
    if (!matches || static_cast<int>(matches->size()) < 7)
        return false;
    robustEstimate(F);
    findInliers(F);
    return true;
}

// The order matters: the nine-entry refinement can lose rank two, and the constrained one assumes
// that one column is a combination of the other two, so enforceRank2 sits between them.
bool FundamentalMatrixCalculator::calculate(Matrix33& F)
{
    if (!calculateRobust(F))
        return false;
    if (isInterrupted())
        return false;
    // The minimiser needs at least as many residuals as its nine unknowns.
    if (inliers && inliers->size() >= 10)
        refineUnconstrained(F);
    enforceRank2(F);
    refineConstrained(F);
    return true;
}

// Works from the inlier list as it stands and does not sort the matches again afterwards. With
// fewer than seven inliers F is untouched.
bool FundamentalMatrixCalculator::refine(Matrix33& F)
{
    if (!inliers || inliers->size() < 7)
        return false;
    if (inliers->size() >= 10)
        refineUnconstrained(F);
    enforceRank2(F);
    refineConstrained(F);
    return true;
}

double FundamentalMatrixCalculator::computeRobustResidual(const Matrix33& F) const
{
    double S = 0.0;
    if (!matches)
        return S;
    for (const FeatureMatch* m : *matches) {
        const double q = computeError(*m, F) / threshold;
        S += std::isnan(q) ? 2.0 : std::min(q, 2.0);
    }
    return S;
}

// Adds to the residual a charge for the model: 3 is the dimension of the epipolar constraint's
// surface and 7 its number of parameters. For 100 matches the charge is about 415.9 + 41.9 =
// 457.8. Lower scores are better when models are compared on the same matches.
double FundamentalMatrixCalculator::computeGRIC(const Matrix33& F) const
{
    const double n = matches ? static_cast<double>(matches->size()) : 0.0;
    return computeRobustResidual(F) + 3.0 * n * std::log(4.0) + 7.0 * std::log(4.0 * n);
}

bool FundamentalMatrixCalculator::computeLinear(const MatchList& list, Matrix33& F) const
{
    if (list.size() < 8)
        return false;
    vnl_matrix<double> rows(static_cast<unsigned>(list.size()), 9);
    for (unsigned r = 0; r < list.size(); ++r)
        designRow(*list[r], rows, r);
    // The last right singular vector is the unit vector that minimises the algebraic error over
    // all rows.
    Matrix33 G = rightVector(rows, 8);
    enforceRank2(G);
    F = G;
    return true;
}

// Dropping the smallest singular value, say (3, 1, 0.1) to (3, 1, 0), gives the nearest singular
// matrix in Frobenius norm.
void FundamentalMatrixCalculator::enforceRank2(Matrix33& F)
{
    vnl_svd<double> svd(F.as_ref(), 0.0);
    vnl_diag_matrix<double> W = svd.W();
    W[2] = 0.0;
    F = Matrix33(svd.U() * W * svd.V().transpose());
}

void FundamentalMatrixCalculator::refineUnconstrained(Matrix33& F)
{
    vnl_vector<double> x(9);
    for (unsigned i = 0; i < 9; ++i)
        x[i] = F(i / 3, i % 3);
    const double n = x.two_norm();
    if (n != 0.0)
        x /= n;
    if (isInterrupted())
        return;
    FundamentalMatrixLeastSquaresFunction fn(inliers);
    vnl_levenberg_marquardt lm(fn);
    lm.minimize_without_gradient(x);
    x.normalize();
    for (unsigned i = 0; i < 9; ++i)
        F(i / 3, i % 3) = x[i];
}

// Anchoring on the largest absolute entry keeps the divisions in refineConstrained well scaled,
// with each quotient at most 1 in size.
FundamentalMatrixCalculator::ConstrainedLayout FundamentalMatrixCalculator::constrainedLayout(const Matrix33& F)
{
    ConstrainedLayout layout;
    double largest = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(F(i, j)) > largest) {
                largest = std::fabs(F(i, j));
                layout.row = i;
                layout.column = j;
                layout.value = F(i, j);
            }
    // k and d are always the two columns other than the anchor's; a zero column (or a zero
    // anchor column) counts as alignment 0 instead of dividing by zero.
    const int c = layout.column;
    const Vector3 pivotColumn = F.get_column(static_cast<unsigned>(c));
    const double pivotNorm = pivotColumn.magnitude();
    int others[2], o = 0;
    for (int i = 0; i < 3; ++i)
        if (i != c)
            others[o++] = i;
    double alignment[2];
    for (int q = 0; q < 2; ++q) {
        const Vector3 col = F.get_column(static_cast<unsigned>(others[q]));
        const double norm = col.magnitude();
        alignment[q] =
            (norm == 0.0 || pivotNorm == 0.0) ? 0.0 : std::fabs(dot_product(pivotColumn / pivotNorm, col / norm));
    }
    // The column less parallel to the anchor's becomes free, because those two must span the
    // third: alignments 0.9 and 0.2 pick others[1]. A tie picks others[0].
    int k = alignment[1] < alignment[0] ? others[1] : others[0];
    int d = k == others[0] ? others[1] : others[0];
    // A zero column scores alignment 0 and would be picked as free, yet it adds no direction.
    // Swapping makes it the dependent one, which zero weights can express.
    if (F.get_column(static_cast<unsigned>(k)).magnitude() < 1e-6 &&
        F.get_column(static_cast<unsigned>(d)).magnitude() > 1e-6)
        std::swap(k, d);
    layout.freeColumn = k;
    layout.dependentColumn = d;
    return layout;
}

void FundamentalMatrixCalculator::refineConstrained(Matrix33& F)
{
    if (isInterrupted())
        return;
    const ConstrainedLayout layout = constrainedLayout(F);
    const int r = layout.row, c = layout.column, k = layout.freeColumn, d = layout.dependentColumn;
    const double s = layout.value;

    vnl_matrix<double> A(3, 2);
    A.set_column(0, F.get_column(static_cast<unsigned>(c)).as_ref());
    A.set_column(1, F.get_column(static_cast<unsigned>(k)).as_ref());
    vnl_svd<double> svd(A, 0.0);
    // Least-squares weights a and b for dependent = a * anchor + b * free; they fit exactly, up to
    // rounding, once F has rank two.
    const vnl_vector<double> ab = svd.solve(F.get_column(static_cast<unsigned>(d)).as_ref());

    vnl_vector<double> p(7);
    // The packing must mirror matrixOf, which multiplies the first five parameters by the anchor
    // value, hence the division by s. The two weights carry no scale.
    for (int i = 0; i < 3; ++i)
        p[static_cast<unsigned>(i)] = F(i, k) / s;
    unsigned next = 3;
    for (int i = 0; i < 3; ++i)
        if (i != r)
            p[next++] = F(i, c) / s;
    p[5] = ab[0];
    p[6] = ab[1];

    FundamentalMatrixConstrainedLeastSquaresFunction fn(inliers);
    // The minimiser rebuilds F through these fields on every evaluation, so they are set before it
    // starts.
    fn.anchorRow = r;
    fn.anchorColumn = c;
    fn.freeColumn = k;
    fn.dependentColumn = d;
    fn.anchorValue = s;
    // With fewer residuals than unknowns the minimiser refuses and leaves p as it is.
    vnl_levenberg_marquardt lm(fn);
    lm.minimize_without_gradient(p);
    Matrix33 M = fn.matrixOf(p);
    // The scale was tied to the fixed anchor entry, so unit norm is restored here.
    M /= M.frobenius_norm();
    F = M;
}

} // namespace MultiView
} // namespace Quennel
