// Normal-equation solves of the matchers through LAPACK. Both return LAPACK's
// INFO (0 on success) and leave the solution in b.
#pragma once

#include <Tracker/MatchTypes.h>

namespace Norv {
namespace Image {

// Minimum-norm least squares; singular values at most rcond times the largest
// count as zero. A is overwritten.
int solveLinearSystemSVD(MatchMatrix& A, MatchVector& b, MatchVector& work, MatchVector& s, int& rank, double rcond);
// Cholesky of A's upper triangle; on a failed factorisation b is unchanged.
int solveLinearSystemCholesky(MatchMatrix& A, MatchVector& b);

} // namespace Image
} // namespace Norv
