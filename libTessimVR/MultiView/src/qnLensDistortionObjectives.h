#pragma once
// Least-squares objectives that measure how well matches between camera pairs agree with one
// 3 x 3 matrix per pair once the lens distortion is removed: two refine the matrix of one
// pair on fixed positions, four fit the lens with the pair matrices held fixed.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"
#include "libTessimVR/MultiView/qnLensModel.h"

#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_matrix.h>

#include <vector>

namespace Quennel {
namespace MultiView {

// Matches of each camera pair; the caller owns the records.
using LensPairList = std::vector<MatchList>;
// Per pair: homographies (first to second; empty until set) or fundamental matrices.
using HomographyList = std::vector<vnl_matrix<double>>;
using FundamentalList = std::vector<Matrix33>;

// H a and H^+ b, dehomogenised: (forward x, forward y, backward x, backward y).
void homographyTransfer(const vnl_matrix<double>& H, const vnl_matrix<double>& Hp, FeaturePosition a, FeaturePosition b,
                        double out[4]);
// The distances of a from the line F^T b and of b from the line F a, in quadrature.
double epipolarResidual(const Matrix33& F, FeaturePosition a, FeaturePosition b);

// One residual per match: the two epipolar distances in quadrature.
class LensDistortionFMatrixObjective : public vnl_least_squares_function {
public:
    explicit LensDistortionFMatrixObjective(const MatchList* matches);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const MatchList* matches;
};

// Eight free entries around the one held at 1; two residuals per match, the per-axis sums of
// the forward and backward transfer gaps.
class LensDistortionHMatrixObjective : public vnl_least_squares_function {
public:
    LensDistortionHMatrixObjective(const MatchList* matches, int fixedIndex);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const MatchList* matches;
    int fixedIndex;
};

// Shared state of the four lens objectives. With `variable` the first two parameters are the
// distortion centre, the coefficients follow.
class LensDistortionObjective : public vnl_least_squares_function {
public:
    LensDistortionObjective(const LensPairList* pairs, unsigned parameters, unsigned residuals, const LensModel& model,
                            const LensImageFrame& frame, bool variable);

    const LensPairList* pairs;
    LensModel model;
    LensImageFrame frame;
    bool variable;

protected:
    // The model copy with the parameters written in, as an undistortion evaluator.
    LensDistortion distortionFor(const vnl_vector<double>& x);
};

class LensDistortionObjectiveFMulti : public LensDistortionObjective {
public:
    LensDistortionObjectiveFMulti(const LensPairList* pairs, const FundamentalList* matrices, unsigned parameters,
                                  unsigned residuals, const LensModel& model, const LensImageFrame& frame,
                                  bool variable = false);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const FundamentalList* matrices;
};

// One residual per match: the sum of the two squared transfer distances.
class LensDistortionObjectiveHMulti : public LensDistortionObjective {
public:
    LensDistortionObjectiveHMulti(const LensPairList* pairs, const HomographyList* matrices, unsigned parameters,
                                  unsigned residuals, const LensModel& model, const LensImageFrame& frame,
                                  bool variable = false);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const HomographyList* matrices;
};

class LensDistortionObjectiveFVariable : public LensDistortionObjectiveFMulti {
public:
    LensDistortionObjectiveFVariable(const LensPairList* pairs, const FundamentalList* matrices, unsigned parameters,
                                     unsigned residuals, const LensModel& model, const LensImageFrame& frame)
        : LensDistortionObjectiveFMulti(pairs, matrices, parameters, residuals, model, frame, true)
    {}
};

class LensDistortionObjectiveHVariable : public LensDistortionObjectiveHMulti {
public:
    LensDistortionObjectiveHVariable(const LensPairList* pairs, const HomographyList* matrices, unsigned parameters,
                                     unsigned residuals, const LensModel& model, const LensImageFrame& frame)
        : LensDistortionObjectiveHMulti(pairs, matrices, parameters, residuals, model, frame, true)
    {}
};

} // namespace MultiView
} // namespace Quennel
