#pragma once
// Error measures of a match under a fundamental matrix F, with (x2, y2, 1) F (x1, y1, 1)^T = 0
// for a match whose first feature x1 lies in the first camera, and the two least-squares
// functions that refine F over a list of matches.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <vnl/vnl_least_squares_function.h>

#include <vector>

namespace Quennel {
namespace MultiView {

using MatchList = std::vector<FeatureMatch*>;

class FeatureMatchErrorFinder {
public:
    // r^2 / (l0^2 + l1^2): the squared distance of the second feature from the first's line.
    static double computeError(const FeatureMatch& match, const Matrix33& F);
    // r^2 / (l0^2 + l1^2 + m0^2 + m1^2): the first-order geometric (Sampson) error.
    static double computeSampsonError(const FeatureMatch& match, const Matrix33& F);
};

// Nine entries of F, scaled to unit norm before use; one residual per match.
class FundamentalMatrixLeastSquaresFunction : public vnl_least_squares_function, public FeatureMatchErrorFinder {
public:
    const MatchList* matches;

    explicit FundamentalMatrixLeastSquaresFunction(const MatchList* list);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;
};

// Seven parameters of a rank-2 matrix: column freeColumn = d (p0, p1, p2); column anchorColumn
// holds d at anchorRow and d p3, d p4 in its other rows (top to bottom); column
// dependentColumn = p5 (anchor column) + p6 (free column); d = anchorValue.
class FundamentalMatrixConstrainedLeastSquaresFunction : public vnl_least_squares_function,
                                                         public FeatureMatchErrorFinder {
public:
    const MatchList* matches;
    int anchorRow = 0;
    int anchorColumn = 0;
    int freeColumn = 1;
    int dependentColumn = 2;
    double anchorValue = 1.0;

    explicit FundamentalMatrixConstrainedLeastSquaresFunction(const MatchList* list);
    Matrix33 matrixOf(const vnl_vector<double>& p) const;
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;
};

} // namespace MultiView
} // namespace Quennel
