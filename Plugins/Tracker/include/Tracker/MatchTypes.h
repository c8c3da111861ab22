// Dense vectors and row-major matrices of doubles that hold the matchers'
// parameters and normal equations, and the sample lists of pattern levels.
#pragma once

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <utility>
#include <vector>

namespace Norv {
namespace Image {

using MatchVector = boost::numeric::ublas::vector<double>;
using MatchMatrix = boost::numeric::ublas::matrix<double>;
using SamplePoint = std::pair<int, int>;
using SampleList = std::vector<SamplePoint>;

} // namespace Image
} // namespace Norv
