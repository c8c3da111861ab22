#include <Tracker/LinearSolvers.h>

#include <lapacke.h>

#include <algorithm>
#include <cmath>

namespace Norv {
namespace Image {

// H is symmetric, so handing the row-major storage to column-major LAPACK
// gives the same matrix.
int solveLinearSystemSVD(MatchMatrix& A, MatchVector& b, MatchVector& work, MatchVector& s, int& rank, double rcond)
{
    const lapack_int m = static_cast<lapack_int>(A.size1()), n = static_cast<lapack_int>(A.size2());
    // The SVD never converges on a NaN (a flat one-pixel pattern gives one):
    // such a system is a failed solve, not a hang.
    const auto finite = [](const auto& values) {
        return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
    };
    if (!finite(A.data()) || !finite(b.data()))
        return 1;
    const lapack_int mn = std::min(m, n);
    const lapack_int lwork = 3 * mn + std::max({2 * mn, std::max(m, n), lapack_int(1)});
    work.resize(static_cast<std::size_t>(lwork), true);
    s.resize(static_cast<std::size_t>(std::max(lapack_int(1), mn)), true);
    lapack_int r = rank, info = 0;
    const lapack_int one = 1;
    LAPACK_dgelss(&m, &n, &one, &A.data()[0], &m, &b.data()[0], &m, &s.data()[0], &rcond, &r, &work.data()[0], &lwork,
                  &info);
    rank = static_cast<int>(r);
    return static_cast<int>(info);
}

int solveLinearSystemCholesky(MatchMatrix& A, MatchVector& b)
{
    const lapack_int n = static_cast<lapack_int>(A.size1()), one = 1;
    lapack_int info = 0;
    LAPACK_dpotrf("U", &n, &A.data()[0], &n, &info);
    if (info != 0)
        return static_cast<int>(info);
    LAPACK_dpotrs("U", &n, &one, &A.data()[0], &n, &b.data()[0], &n, &info);
    return static_cast<int>(info);
}

} // namespace Image
} // namespace Norv
