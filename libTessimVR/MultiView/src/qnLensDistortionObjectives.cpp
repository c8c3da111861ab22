/*
 * Turns trial parameters from a vnl least-squares minimiser into residuals over feature matches.
 * The matrix objectives rebuild their 3 x 3 matrix from the parameters and test it on the stored
 * positions. The lens objectives write the parameters into their own model copy, undistort both
 * positions of a match with it and test them against the fixed matrix of that pair. Match lists
 * and matrices are held by pointer, so they must outlive the objective and keep their sizes, since
 * the number of residuals is fixed at construction.
 */
#include "qnLensDistortionObjectives.h"
#include "qnEpipolarGeometry.h"

#include <vnl/algo/vnl_svd.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Forward is the first point carried into the second image, backward the second point carried into
// the first.
struct Transfer {
    double forwardX, forwardY, backwardX, backwardY;
};

Transfer transfer(const vnl_matrix<double>& H, const vnl_matrix<double>& Hp, FeaturePosition a, FeaturePosition b)
{
    double out[4];
    homographyTransfer(H, Hp, a, b, out);
    return {out[0], out[1], out[2], out[3]};
}

// Pixel positions go in and come out; the lens does its own normalising.
FeaturePosition undistorted(const LensDistortion& lens, FeaturePosition p)
{
    LensPoint q{p.x, p.y};
    lens.undistortPointInPlace(q);
    return {q.x, q.y};
}

// vnl sizes the residual vector from this number, so f has to fill exactly that many entries.
unsigned countResiduals(const MatchList* matches, unsigned perMatch)
{
    return static_cast<unsigned>(matches->size()) * perMatch;
}

} // namespace

void homographyTransfer(const vnl_matrix<double>& H, const vnl_matrix<double>& Hp, FeaturePosition a, FeaturePosition b,
                        double out[4])
{
    const double pa[3] = {a.x, a.y, 1.0}, pb[3] = {b.x, b.y, 1.0};
    double p[3], q[3];
    for (unsigned r = 0; r < 3; ++r) {
        p[r] = H(r, 0) * pa[0] + H(r, 1) * pa[1] + H(r, 2) * pa[2];
        q[r] = Hp(r, 0) * pb[0] + Hp(r, 1) * pb[1] + Hp(r, 2) * pb[2];
    }
    // Dividing by the third component cancels any scale factor, so H and Hp need not be scaled
    // alike.
    out[0] = p[0] / p[2];
    out[1] = p[1] / p[2];
    out[2] = q[0] / q[2];
    out[3] = q[1] / q[2];
}

double epipolarResidual(const Matrix33& F, FeaturePosition a, FeaturePosition b)
{
    const double d1 = epipolarDistanceTransposed(F, a, b), d2 = epipolarDistance(F, a, b);
    // The minimiser squares this again and so minimises d1 * d1 + d2 * d2. Distances 3 and 4 give
    // the residual 5.
    return std::sqrt(d1 * d1 + d2 * d2);
}

LensDistortionFMatrixObjective::LensDistortionFMatrixObjective(const MatchList* list)
    : vnl_least_squares_function(9, countResiduals(list, 1), no_gradient), matches(list)
{}

void LensDistortionFMatrixObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    Matrix33 F;
    // Row by row: x[5] becomes F(1, 2).
    for (unsigned i = 0; i < 9; ++i)
        F(i / 3, i % 3) = x[i];
    for (std::size_t i = 0; i < matches->size(); ++i) {
        const FeatureMatch* m = (*matches)[i];
        residuals[static_cast<unsigned>(i)] = epipolarResidual(F, m->first->getPosition(), m->second->getPosition());
    }
}

LensDistortionHMatrixObjective::LensDistortionHMatrixObjective(const MatchList* list, int fixed)
    : vnl_least_squares_function(8, countResiduals(list, 2), no_gradient), matches(list), fixedIndex(fixed)
{}

void LensDistortionHMatrixObjective::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    vnl_matrix<double> H(3, 3);
    // k moves on only at free entries. With fixedIndex 4, x[3] fills entry 3, entry 4 is 1 and
    // x[4] fills entry 5.
    for (int i = 0, k = 0; i < 9; ++i)
        H(static_cast<unsigned>(i / 3), static_cast<unsigned>(i % 3)) =
            i == fixedIndex ? 1.0 : x[static_cast<unsigned>(k++)];
    // The pseudo-inverse also exists for a singular trial matrix, which the minimiser may step on.
    const vnl_matrix<double> Hp = vnl_svd<double>(H).pinverse();
    for (std::size_t i = 0; i < matches->size(); ++i) {
        const FeatureMatch* m = (*matches)[i];
        const FeaturePosition a = m->first->getPosition(), b = m->second->getPosition();
        const Transfer t = transfer(H, Hp, a, b);
        // Absolute values keep the two directions from cancelling: gaps of 2 and -2 add up to 4,
        // not 0.
        residuals[static_cast<unsigned>(2 * i)] = std::fabs(t.forwardX - b.x) + std::fabs(t.backwardX - a.x);
        residuals[static_cast<unsigned>(2 * i + 1)] = std::fabs(t.forwardY - b.y) + std::fabs(t.backwardY - a.y);
    }
}

LensDistortionObjective::LensDistortionObjective(const LensPairList* pairList, unsigned parameters, unsigned residuals,
                                                 const LensModel& lens, const LensImageFrame& imageFrame,
                                                 bool isVariable)
    : vnl_least_squares_function(parameters, residuals, no_gradient), pairs(pairList), model(lens), frame(imageFrame),
      variable(isVariable)
{}

LensDistortion LensDistortionObjective::distortionFor(const vnl_vector<double>& x)
{
    // With a variable centre x[2] is coefficient 0, otherwise x[0] is. Squeeze and asymmetry keep
    // the values given at construction. The model is changed by each evaluation, so after a
    // minimisation it holds the last trial, which need not be the best one.
    unsigned first = 0;
    if (variable) {
        model.centreX = static_cast<float>(x[0]);
        model.centreY = static_cast<float>(x[1]);
        first = 2;
    }
    for (unsigned i = first; i < x.size(); ++i)
        model.setCoefficient(static_cast<int>(i - first), static_cast<float>(x[i]));
    return LensDistortion(model, frame);
}

LensDistortionObjectiveFMulti::LensDistortionObjectiveFMulti(const LensPairList* pairList, const FundamentalList* list,
                                                             unsigned parameters, unsigned residuals,
                                                             const LensModel& lens, const LensImageFrame& imageFrame,
                                                             bool isVariable)
    : LensDistortionObjective(pairList, parameters, residuals, lens, imageFrame, isVariable), matrices(list)
{}

void LensDistortionObjectiveFMulti::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    const LensDistortion lens = distortionFor(x);
    unsigned k = 0;
    for (std::size_t p = 0; p < pairs->size(); ++p) {
        // Matrices and pairs share their index, so even a pair without matches needs an entry.
        const Matrix33& F = (*matrices)[p];
        // k runs on across pairs: 3, 0 and 2 matches fill residuals 0 to 4. The count passed to
        // the constructor must be the total over all pairs.
        for (const FeatureMatch* m : (*pairs)[p])
            residuals[k++] = epipolarResidual(F, undistorted(lens, m->first->getPosition()),
                                              undistorted(lens, m->second->getPosition()));
    }
}

LensDistortionObjectiveHMulti::LensDistortionObjectiveHMulti(const LensPairList* pairList, const HomographyList* list,
                                                             unsigned parameters, unsigned residuals,
                                                             const LensModel& lens, const LensImageFrame& imageFrame,
                                                             bool isVariable)
    : LensDistortionObjective(pairList, parameters, residuals, lens, imageFrame, isVariable), matrices(list)
{}

void LensDistortionObjectiveHMulti::f(const vnl_vector<double>& x, vnl_vector<double>& residuals)
{
    const LensDistortion lens = distortionFor(x);
    unsigned k = 0;
    for (std::size_t p = 0; p < pairs->size(); ++p) {
        // The homography of a pair without matches may still be an empty matrix, which must not
        // reach the decomposition.
        if ((*pairs)[p].empty())
            continue;
        const vnl_matrix<double>& H = (*matrices)[p];
        // The pair matrix does not depend on the parameters, so one inverse serves all its
        // matches.
        const vnl_matrix<double> Hp = vnl_svd<double>(H).pinverse();
        for (const FeatureMatch* m : (*pairs)[p]) {
            const FeaturePosition a = undistorted(lens, m->first->getPosition());
            const FeaturePosition b = undistorted(lens, m->second->getPosition());
            const Transfer t = transfer(H, Hp, a, b);
            const double fx = t.forwardX - b.x, fy = t.forwardY - b.y;
            const double bx = t.backwardX - a.x, by = t.backwardY - a.y;
            // No root is taken, so the minimised sum grows with the fourth power of the distance,
            // and outliers weigh more than with epipolarResidual. Gaps (1, 0) forward and (0, 2)
            // backward give 5.
            residuals[k++] = fx * fx + fy * fy + bx * bx + by * by;
        }
    }
}

} // namespace MultiView
} // namespace Quennel
