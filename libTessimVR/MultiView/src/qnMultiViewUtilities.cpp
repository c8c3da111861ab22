/*
 * Provides stateless geometry helpers for image lines, held as coefficients (a, b, c) of a x + b y
 * + c = 0, and for 3x4 camera matrices. The line helpers treat a = b = 0 as having no finite line:
 * distance and clipping report it, while intersection rejects it along with parallel lines. The
 * camera helpers test for the form [I | 0] and compute the change of frame that brings a camera to
 * [D | 0] with D = diag(1, 1, -1).
 */
#include "qnMultiViewUtilities.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <vnl/algo/vnl_svd.h>

#include <cmath>
#include <iostream>
#include <limits>

namespace Quennel {
namespace MultiView {
namespace MultiViewUtilities {

// For the line (3, 4, -10) and the point (2, 6) the sum is 20 and the normal's length 5, so the
// distance is 4.
double computePerpendicularDistance(const float point[2], const float line[3])
{
    const float a = line[0], b = line[1], c = line[2];
    if (a == 0.0f && b == 0.0f) {
        qnDiagnosticStream() << "MultiViewUtilities::computePerpendicularDistance -- line at infinity!" << std::endl;
        return std::numeric_limits<double>::infinity();
    }
    const float s = a * point[0] + b * point[1] + c;
    const double d = std::fabs(static_cast<double>(s));
    // Very small a and b can square to zero in float; returning here avoids 0 / 0 for a point on
    // such a line.
    if (d == 0.0)
        return 0.0;
    const float squares = a * a + b * b;
    return d / std::sqrt(static_cast<double>(squares));
}

// The rectangle is ordered xmin, xmax, ymin, ymax, and segment is written only on success.
bool getLineWithinBoundary(const float line[3], const float rectangle[4], float segment[4])
{
    const float a = line[0], b = line[1], c = line[2];
    const float xmin = rectangle[0], xmax = rectangle[1], ymin = rectangle[2], ymax = rectangle[3];
    if (a == 0.0f && b == 0.0f) {
        qnDiagnosticStream() << "MultiViewUtilities::getLineWithinBoundary -- line at infinity!" << std::endl;
        return false;
    }
    // Lines parallel to an axis are handled apart, because the general case divides by both a and
    // b.
    if (a == 0.0f) {
        const float y = -c / b;
        if (y < ymin || y > ymax)
            return false;
        segment[0] = xmin;
        segment[1] = y;
        segment[2] = xmax;
        segment[3] = y;
        return true;
    }
    if (b == 0.0f) {
        const float x = -c / a;
        if (x < xmin || x > xmax)
            return false;
        segment[0] = x;
        segment[1] = ymin;
        segment[2] = x;
        segment[3] = ymax;
        return true;
    }
    // Intersects the line with all four borders and keeps hits inside the rectangle. For x + y - 3
    // = 0 in 0..4 by 0..2, the hits at x = 0 and x = 4 fall outside, leaving (3, 0) and (1, 2).
    const float candidates[4][2] = {{xmin, (-c - a * xmin) / b},
                                    {xmax, (-c - a * xmax) / b},
                                    {(-c - b * ymin) / a, ymin},
                                    {(-c - b * ymax) / a, ymax}};
    int accepted = 0;
    float found[2][2];
    for (const auto& p : candidates) {
        if (p[0] < xmin || p[0] > xmax || p[1] < ymin || p[1] > ymax)
            continue;
        found[accepted][0] = p[0];
        found[accepted][1] = p[1];
        if (++accepted == 2)
            break;
    }
    if (accepted < 2)
        return false;
    segment[0] = found[0][0];
    segment[1] = found[0][1];
    segment[2] = found[1][0];
    segment[3] = found[1][1];
    return true;
}

// This is the cross product of the two lines divided by its third component. The lines (1, 0, -2)
// and (0, 1, -3) give d = -1 and the point (2, 3). The point is left untouched when the lines are
// parallel.
bool intersectLines(const float line1[3], const float line2[3], float point[2])
{
    const float a1 = line1[0], b1 = line1[1], c1 = line1[2];
    const float a2 = line2[0], b2 = line2[1], c2 = line2[2];
    const float d = a2 * b1 - a1 * b2;
    if (std::fabs(d) < 2.3509887e-38f)
        return false;
    point[0] = (b2 * c1 - b1 * c2) / d;
    point[1] = (a1 * c2 - a2 * c1) / d;
    return true;
}

// Entries are compared directly, without removing scale or sign, so a multiple of [I | 0] fails
// once it differs by more than the tolerance.
bool isCanonicalCamera(const Matrix34& P, double tolerance)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            const double expected = (r == c) ? 1.0 : 0.0;
            if (std::fabs(P(r, c) - expected) > tolerance)
                return false;
        }
    return true;
}

} // namespace MultiViewUtilities

void canonicalFrameTransform(Matrix44& H, const Matrix34& P)
{
    vnl_matrix<double> A(4, 4, 0.0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            A(r, c) = P(r, c);
    // The added row (0, 0, 0, 1) makes A square, and invertible whenever the left 3x3 block of P
    // is.
    A(3, 3) = 1.0;
    vnl_svd<double> svd(A, 0.0);
    const vnl_matrix<double> B = svd.pinverse();
    // Since P B = [I | 0] for invertible A, negating the third column of B gives P H = [D | 0].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            H(r, c) = (c == 2) ? -B(r, c) : B(r, c);
}

} // namespace MultiView
} // namespace Quennel
