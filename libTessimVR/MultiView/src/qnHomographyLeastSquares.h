#pragma once
// Least-squares functions of a homography (nine entries, scaled to unit length before use)
// against matches or two parallel point lists: the one-sided transfer error of the second
// image, with its Jacobian.
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"

#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_matrix.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class HomographyFeatureMatchErrorFinder {
public:
    // (x2 - x')^2 + (y2 - y')^2 in single precision, x' the transfer of the first point by h.
    static float transferError(const double h[9], float x1, float y1, float x2, float y2);
    static float transferError(const double h[9], const FeatureMatch& match);
};

using PointList = std::vector<FeaturePosition>;

class HomographyLeastSquaresFunction : public vnl_least_squares_function, public HomographyFeatureMatchErrorFinder {
public:
    const MatchList* matches;

    explicit HomographyLeastSquaresFunction(const MatchList* list);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;
    void gradf(const vnl_vector<double>& x, vnl_matrix<double>& jacobian) override;
};

class HomographyVec2LeastSquaresFunction : public vnl_least_squares_function, public HomographyFeatureMatchErrorFinder {
public:
    const PointList* firstPoints;
    const PointList* secondPoints;

    HomographyVec2LeastSquaresFunction(const PointList* first, const PointList* second);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;
    // g from x as given, not rescaled.
    void gradf(const vnl_vector<double>& x, vnl_matrix<double>& jacobian) override;
};

// Minimise from H at unit length; false with H unchanged for fewer than 5 correspondences
// (or point lists of unequal length).
bool refineHomography(Matrix33& H, const MatchList& matches);
bool refineHomography(Matrix33& H, const PointList& first, const PointList& second);
bool refineHomography(vnl_matrix<double>& H, const MatchList& matches);
bool refineHomography(vnl_matrix<double>& H, const PointList& first, const PointList& second);

} // namespace MultiView
} // namespace Quennel
