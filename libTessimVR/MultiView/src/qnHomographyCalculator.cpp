/*
 * Fits a homography in three steps that calculate() runs in order: robustEstimate picks a
 * hypothesis from random samples, findInliers splits the matches by transfer error, and
 * refineInliers polishes the matrix on the inlier list. The steps communicate through homography,
 * inliers and outliers, so findInliers has to follow a new homography and refineInliers has to
 * follow findInliers. setMatches comes first, because calculate() refuses to run with fewer than
 * four matches.
 */
#include "qnHomographyCalculator.h"

#include "qnRobustSampling.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_qr.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

using RobustSampling::kUnknownCost;

// Compared with squared distances: about 7.23e-6 allows a transfer distance of about 0.0027 in
// normalised units.
const double HomographyCalculator::kDefaultThreshold = static_cast<float>(3.0 / 414720.0);

namespace {
// Scale is free in a homography, so dividing by the length changes no transfer beyond rounding. An
// all-zero input is copied as it is, which avoids 0/0.
void unitLength(const double in[9], double out[9])
{
    double s = 0.0;
    for (int i = 0; i < 9; ++i)
        s += in[i] * in[i];
    const double n = std::sqrt(s);
    for (int i = 0; i < 9; ++i)
        out[i] = n != 0.0 ? in[i] / n : in[i];
}

void fromMatrix(const vnl_matrix<double>& H, double h[9])
{
    for (unsigned i = 0; i < 9; ++i)
        h[i] = H(i / 3, i % 3);
}
} // namespace

HomographyCalculator::HomographyCalculator(int samples, double inlierThreshold)
    : Forker<HomographyCalculator>(this), numSamples(samples), threshold(inlierThreshold), homography(3, 3)
{
    homography.set_identity();
}

// Keeps the pointer, not a copy, so the list must outlive its use here. userMatches is a snapshot:
// a match added to the list later enters the cost but not the user count until this is called
// again.
void HomographyCalculator::setMatches(const MatchList* list)
{
    matches = list;
    userMatches.clear();
    if (!list)
        return;
    for (FeatureMatch* m : *list)
        if (m->first->isUserTrack())
            userMatches.push_back(m);
}

bool HomographyCalculator::computeFromSample(const FeatureMatch* const sample[4], double h[9])
{
    // With h[8] fixed at 1, u * (h6*x + h7*y + 1) = h0*x + h1*y + h2 is linear in the other eight
    // entries, and four matches give eight equations. For (1, 2) going to (3, 4), the first row is
    // 1, 2, 1, 0, 0, 0, -3, -6 with right-hand side 3.
    vnl_matrix<double> A(8, 8, 0.0);
    vnl_vector<double> b(8);
    for (unsigned i = 0; i < 4; ++i) {
        const FeaturePosition p = sample[i]->first->getNormalisedPosition();
        const FeaturePosition q = sample[i]->second->getNormalisedPosition();
        const double x = p.x, y = p.y, u = q.x, v = q.y;
        const double r0[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
        const double r1[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
        for (unsigned c = 0; c < 8; ++c) {
            A(2 * i, c) = r0[c];
            A(2 * i + 1, c) = r1[c];
        }
        b[2 * i] = u;
        b[2 * i + 1] = v;
    }
    // A system with an exactly zero pivot determines no homography: the solve would say so on
    // standard error and return values it never computed.
    const vnl_qr<double> qr(A);
    if (qr.determinant() == 0.0)
        return false;
    const vnl_vector<double> s = qr.solve(b);
    for (unsigned i = 0; i < 8; ++i)
        h[i] = s[i];
    h[8] = 1.0;
    return true;
}

// A NaN error fails the comparison and is not counted. Without user matches the count is 0 for
// every hypothesis, so the cost alone ranks them.
int HomographyCalculator::countUserInliers(const double h[9]) const
{
    double u[9];
    unitLength(h, u);
    int count = 0;
    for (const FeatureMatch* m : userMatches)
        if (transferError(u, *m) < threshold)
            ++count;
    return count;
}

// Caps each match at the threshold, so one gross outlier costs no more than a slight one; NaN pays
// the full cap. With threshold 0.5, errors 0.1, 2.0 and NaN sum to 1.1. Once the sum passes bound
// the hypothesis has lost, and the remaining matches are skipped.
double HomographyCalculator::computeCost(const double h[9], double bound) const
{
    double u[9];
    unitLength(h, u);
    double sum = 0.0;
    for (const FeatureMatch* m : *matches) {
        const float e = transferError(u, *m);
        sum += std::isnan(e) ? threshold : std::min(static_cast<double>(e), threshold);
        if (sum > bound)
            return kUnknownCost;
    }
    return sum;
}

void HomographyCalculator::runWorker(std::vector<Slot>& slots)
{
    const int t = getThreadIndex(), T = getNumThreads();
    // The division drops the remainder: 400 samples on 3 workers give 133 each, 399 in all. With
    // more workers than samples k is 0 and the slots stay empty.
    const int k = numSamples / T;
    const int n = static_cast<int>(matches->size());
    std::uint32_t seed = 0;
    std::vector<int> indices;
    // Workers all start from seed 0, so each one draws and discards the samples of the workers
    // before it. With 400 samples on 8 workers, worker 3 discards 150 and evaluates the next 50.
    for (int i = 0; i < t * k; ++i)
        RobustSampling::drawSample(seed, n, 4, indices);
    Slot& slot = slots[static_cast<std::size_t>(t)];
    int bestCount = 0;
    double bestCost = kUnknownCost;
    for (int i = 0; i < k; ++i) {
        if (isInterrupted())
            return;
        RobustSampling::drawSample(seed, n, 4, indices);
        if (isInterrupted())
            return;
        const FeatureMatch* sample[4];
        for (int j = 0; j < 4; ++j)
            sample[j] = (*matches)[static_cast<std::size_t>(indices[static_cast<std::size_t>(j)])];
        double h[9];
        if (!computeFromSample(sample, h))
            continue;
        const int c = countUserInliers(h);
        // More satisfied user matches win whatever the cost. The full cost is still computed,
        // since later ties are judged against it.
        if (c > bestCount) {
            slot.h.assign(h, h + 9);
            slot.cost = computeCost(h, kUnknownCost);
            bestCount = c;
            bestCost = slot.cost;
        } else if (c == bestCount) {
            // A tie keeps the earlier hypothesis.
            const double cost = computeCost(h, bestCost);
            // The tie was costed with bestCost as its bound, so a losing hypothesis is usually
            // abandoned before all matches are visited.
            if (cost < bestCost) {
                slot.h.assign(h, h + 9);
                slot.cost = cost;
                bestCost = cost;
            }
        }
    }
}

void HomographyCalculator::robustEstimate()
{
    // A sample needs four distinct matches; with fewer the draw would never end.
    if (!matches || matches->size() < 4)
        return;
    const int T = getNumThreads();
    // One slot per worker, indexed by thread number, so the workers need no lock. After an
    // interrupt the slots may be half done, and they are dropped without touching homography.
    std::vector<Slot> slots(static_cast<std::size_t>(T));
    run(&HomographyCalculator::runWorker, slots);
    if (isInterrupted())
        return;
    int bestCount = 0;
    double bestCost = kUnknownCost;
    const Slot* taken = nullptr;
    for (const Slot& slot : slots) {
        if (slot.h.empty())
            continue; // a worker with no sample to evaluate
        // Recounted because a slot carries its matrix and cost but not its count.
        const int c = countUserInliers(slot.h.data());
        // Testing taken first lets a slot with count 0 be accepted. On equal count and cost the
        // lower worker index stays.
        if (!taken || c > bestCount) {
            taken = &slot;
            bestCount = c;
            bestCost = slot.cost;
        } else if (c == bestCount && slot.cost < bestCost) {
            taken = &slot;
            bestCost = slot.cost;
        }
    }
    if (!taken)
        return;
    double u[9];
    unitLength(taken->h.data(), u);
    for (unsigned i = 0; i < 9; ++i)
        homography(i / 3, i % 3) = u[i];
}

// The caller supplies the inlier list, and without it nothing happens; the outlier list is
// optional. Both receive pointers to the same match records, and a NaN error lands among the
// outliers.
void HomographyCalculator::findInliers()
{
    if (!inliers || !matches)
        return;
    inliers->clear();
    if (outliers)
        outliers->clear();
    double h[9];
    fromMatrix(homography, h);
    for (FeatureMatch* m : *matches) {
        if (transferError(h, *m) < threshold)
            inliers->push_back(m);
        else if (outliers)
            outliers->push_back(m);
    }
}

void HomographyCalculator::refineInliers()
{
    // Nine unknowns need at least nine residuals, and each match gives two: five matches give 10,
    // four would give 8.
    if (isInterrupted() || !inliers || inliers->size() < 5)
        return;
    vnl_vector<double> x(9);
    for (unsigned i = 0; i < 9; ++i)
        x[i] = homography(i / 3, i % 3);
    HomographyLeastSquaresFunction fn(inliers);
    vnl_levenberg_marquardt lm(fn);
    lm.minimize_using_gradient(x);
    // The residuals ignore the length of x, so the minimiser may let it drift; the stored matrix
    // goes back to unit length.
    x.normalize();
    for (unsigned i = 0; i < 9; ++i)
        homography(i / 3, i % 3) = x[i];
}

bool HomographyCalculator::calculate()
{
    if (calculated)
        return true;
    if (!matches || matches->size() < 4)
        return false;
    robustEstimate();
    findInliers();
    refineInliers();
    // An interrupted run leaves calculated false, so the next call starts again from the sampling.
    if (isInterrupted())
        return false;
    calculated = true;
    return true;
}

// Runs another minimisation from the current matrix over the inliers already chosen. An interrupt
// still returns true, because the earlier result stands.
bool HomographyCalculator::refine()
{
    if (!calculated)
        return false;
    if (isInterrupted())
        return true;
    refineInliers();
    return true;
}

// Takes a matrix from elsewhere as the result and splits the matches by it, without refining. H
// must be 3x3, since nine entries are read from it.
void HomographyCalculator::setHomography(const vnl_matrix<double>& H)
{
    if (!matches || matches->size() < 4)
        return;
    homography = H;
    calculated = true;
    findInliers();
}

double HomographyCalculator::computeGRIC()
{
    if (!calculated && matches && matches->size() >= 4) {
        robustEstimate();
        findInliers();
        refineInliers();
        if (!isInterrupted())
            calculated = true;
    }
    const std::size_t n = matches ? matches->size() : 0;
    double h[9];
    fromMatrix(homography, h);
    double S = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The error is measured in units of the threshold and capped at 4: twice the threshold
        // adds 2, ten times adds 4, and so does NaN.
        const double q = transferError(h, *(*matches)[i]) / threshold;
        S += std::isnan(q) ? 4.0 : std::min(q, 4.0);
    }
    const double dn = static_cast<double>(n);
    // The added terms charge for the model itself, so scores compare across model types and lower
    // is better. For 100 perfect matches: 0 + 200 ln 4 + 8 ln 400, about 325.2.
    return S + 2.0 * dn * std::log(4.0) + 8.0 * std::log(4.0 * dn);
}

// The bounds are inclusive and apply to both images. N takes pixels to the range -1 to 1 and M
// takes them back: for x0 = 0 and x1 = 639, w is 640, N sends 0 to -1 and 320 to 0, and M computes
// 320 * x + 320.
vnl_matrix<double> HomographyCalculator::toPixelHomography(const vnl_matrix<double>& H, int x0, int y0, int x1, int y1)
{
    const float w = static_cast<float>(x1 - x0 + 1), h = static_cast<float>(y1 - y0 + 1);
    vnl_matrix<double> N(3, 3, 0.0), M(3, 3, 0.0);
    N(0, 0) = 2.0 / w;
    N(0, 2) = -(x0 + x1 + 1) / static_cast<double>(w);
    N(1, 1) = 2.0 / h;
    N(1, 2) = -(y0 + y1 + 1) / static_cast<double>(h);
    N(2, 2) = 1.0;
    M(0, 0) = w / 2.0;
    M(0, 2) = (x0 + x1 + 1) / 2.0;
    M(1, 1) = h / 2.0;
    M(1, 2) = (y0 + y1 + 1) / 2.0;
    M(2, 2) = 1.0;
    // Read from right to left: pixel to normalised, first image to second, normalised to pixel.
    return M * H * N;
}

vnl_matrix<double> HomographyCalculator::getPixelHomography(int x0, int y0, int x1, int y1) const
{
    return toPixelHomography(homography, x0, y0, x1, y1);
}

} // namespace MultiView
} // namespace Quennel
