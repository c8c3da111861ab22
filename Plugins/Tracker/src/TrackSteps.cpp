/*
 * Helpers for matching patterns with parametric warps: the number of size levels, the text of a
 * match error, and the start parameters of a warp carried over to a new point. renewedStart asks
 * warpParameterCount whether the warp is known and the vectors long enough, and leaves the
 * six-parameter case to setAffineThrough. No state is kept between calls.
 */
#include <Tracker/TrackSteps.h>

#include <cmath>
#include <cstdio>

namespace Norv {
namespace Image {

// Counts halvings while both sides are at least 10, and returns at least 1. A 40 by 40 pattern
// passes 40, 20 and 10, giving 3; a smaller side below 20 gives 1.
int patternLevelCount(int width, int height)
{
    int n = 1;
    while (width >= 10 && height >= 10) {
        width /= 2;
        height /= 2;
        ++n;
    }
    return n > 1 ? n - 1 : 1;
}

// Three significant digits without the leading zero: 0.01234 becomes "e=.0123" and -0.5 becomes
// "e=-.5".
std::string matchErrorText(double error)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.3g", error);
    std::string text = digits;
    // Replacing the second character, as once done, garbled 1.5 into "e=.5".
    if (text.compare(0, 2, "0.") == 0)
        text.erase(0, 1);
    else if (text.compare(0, 3, "-0.") == 0)
        text.erase(1, 1);
    return "e=" + text;
}

int warpParameterCount(int warp)
{
    static const int counts[] = {2, 3, 3, 4, 6};
    return warp >= 0 && warp <= 4 ? counts[warp] : 0;
}

// p must already hold six elements. The diagonal is stored minus one, so an all-zero p is the
// identity. The shift p[0], p[1] is solved last so that C lands exactly on (x, y).
void setAffineThrough(MatchVector& p, const double A[2][2], const float C[2], double x, double y)
{
    p[2] = A[0][0] - 1;
    p[4] = A[0][1];
    p[3] = A[1][0];
    p[5] = A[1][1] - 1;
    p[0] = x - (A[0][0] * C[0] + A[0][1] * C[1]);
    p[1] = y - (A[1][0] * C[0] + A[1][1] * C[1]);
}

MatchVector renewedStart(int warp, const MatchVector& before, const MatchVector& found, const float C[2], double x,
                         double y)
{
    MatchVector s = before;
    if (warpParameterCount(warp) == 0 || before.size() < std::size_t(warpParameterCount(warp)) ||
        found.size() < before.size())
        return s;
    // Divides two scales that are stored minus one: 0.5 over 0.25 gives 1.5 / 1.25 - 1 = 0.2.
    const auto ratio = [](double a, double b) { return (1 + a) / (1 + b) - 1; };
    switch (warp) {
    case 0:
    case 1:
    case 2:
    case 3:
        // P = C + (p0, p1) for these: the rest turns and scales about P.
        s[0] = x - C[0];
        s[1] = y - C[1];
        if (warp == 1)
            s[2] = found[2] - before[2];
        if (warp == 2 || warp == 3)
            s[2] = ratio(found[2], before[2]);
        if (warp == 3)
            s[3] = found[3] - before[3];
        return s;
    default: {
        // found's linear part times the inverse of before's.
        const double a = 1 + before[2], b = before[4], c = before[3], d = 1 + before[5];
        const double det = a * d - b * c;
        // The negated test also catches a NaN determinant; either way the caller gets the values
        // of before.
        if (!(std::fabs(det) > 1e-12))
            return s;
        const double I[2][2] = {{d / det, -b / det}, {-c / det, a / det}};
        const double F[2][2] = {{1 + found[2], found[4]}, {found[3], 1 + found[5]}};
        const double A[2][2] = {{F[0][0] * I[0][0] + F[0][1] * I[1][0], F[0][0] * I[0][1] + F[0][1] * I[1][1]},
                                {F[1][0] * I[0][0] + F[1][1] * I[1][0], F[1][0] * I[0][1] + F[1][1] * I[1][1]}};
        setAffineThrough(s, A, C, x, y);
        return s;
    }
    }
}

} // namespace Image
} // namespace Norv
