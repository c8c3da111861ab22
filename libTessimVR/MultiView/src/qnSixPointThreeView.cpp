// Six points in three views: the first five span a projective basis in every view, each view
// then leaves a pencil of cameras, and the sixth point reduces the common unknown to the real
// roots of one cubic.
#include "qnMultiViewUtilities.h"
#include "qnThreeViewCalculator.h"

#include <vnl/algo/vnl_rpoly_roots.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>

#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

const double kSmallestNormal = 1.1754943508222875e-38;

// The 36 values hold 18 x coordinates followed by 18 y coordinates, six per view. Point 2 of view
// 1 has x at index 8 and y at index 26.
inline double xOf(const double in[36], int view, int point) { return in[6 * view + point]; }
inline double yOf(const double in[36], int view, int point) { return in[18 + 6 * view + point]; }

// The cubic whose zero set holds the admissible five-vectors.
double cubicForm(const double w[5])
{
    return w[0] * w[1] * w[3] + w[1] * w[3] * w[4] + w[0] * w[2] * w[4] - w[0] * w[1] * w[4] - w[1] * w[2] * w[3] -
           w[0] * w[3] * w[4];
}

// Right singular vectors of a wide matrix: padded with zero rows so that V is complete.
vnl_matrix<double> rightSingularVectors(const vnl_matrix<double>& wide)
{
    vnl_matrix<double> square(wide.cols(), wide.cols(), 0.0);
    square.update(wide, 0, 0);
    vnl_svd<double> svd(square);
    return svd.V();
}

void divideByNorm(Matrix34& P)
{
    const double n = P.frobenius_norm();
    P /= n;
}

} // namespace

// Coefficients run from the highest power down, and the return value says how many entries of re
// and im were written. {0, 0, 2, -4} is solved as 2x - 4 and gives the single root 2; a constant
// or all-zero polynomial gives no roots.
unsigned cubicRoots(const double c[4], double re[3], double im[3])
{
    // The root finder refuses a zero leading coefficient (and leaves its output unset): such
    // a polynomial is solved at its true degree, the missing roots at infinity.
    int lead = 0;
    while (lead < 4 && c[lead] == 0.0)
        ++lead;
    const int degree = 3 - lead;
    if (degree < 1)
        return 0;
    vnl_vector<double> coefficients(static_cast<unsigned>(degree + 1));
    for (int i = 0; i <= degree; ++i)
        coefficients[static_cast<unsigned>(i)] = c[lead + i];
    vnl_rpoly_roots roots(coefficients);
    const unsigned found = static_cast<unsigned>(roots.roots().size());
    for (unsigned k = 0; k < found && k < 3; ++k) {
        re[k] = roots.real(static_cast<int>(k));
        im[k] = roots.imag(static_cast<int>(k));
    }
    return found;
}

// Builds two cameras A and B such that each mix aA + bB maps the four basis points to image points
// 0 to 3 and (1, 1, 1, 1) to image point 4. False means that one of the first four points
// coincides with the fifth or lies too far from it to scale.
bool sixPointPencil(const double input[36], int v, Matrix34& A, Matrix34& B)
{
    const double x4 = xOf(input, v, 4), y4 = yOf(input, v, 4);
    Matrix34 M(0.0);
    for (int i = 0; i < 4; ++i) {
        const double dx = xOf(input, v, i) - x4, dy = yOf(input, v, i) - y4;
        const double n = std::sqrt(dx * dx + dy * dy), c = 1.0 / n;
        if (n < kSmallestNormal || c < kSmallestNormal)
            return false;
        // Point 4 serves as the origin and each column is divided by the distance to it. Points
        // (5, 4) and (2, 0) give dx = 3, dy = 4 and the column (0.6, 0.8, 0.2).
        M(0, i) = dx * c;
        M(1, i) = dy * c;
        M(2, i) = c;
    }
    vnl_matrix<double> top(2, 4);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 4; ++i)
            top(r, i) = M(r, i);
    // Singular values are sorted in falling order, so columns 2 and 3 of V span the null space of
    // the two rows. Weighting the columns of M with them makes the first two rows sum to zero,
    // which puts (1, 1, 1, 1) on the origin.
    const vnl_matrix<double> V = rightSingularVectors(top);
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < 3; ++r) {
            A(r, i) = M(r, i) * V(i, 2);
            B(r, i) = M(r, i) * V(i, 3);
        }
    // Moves the origin back from point 4. Row 2 is read but not changed, so the order of these
    // updates does not matter.
    for (int i = 0; i < 4; ++i) {
        A(0, i) += x4 * A(2, i);
        A(1, i) += y4 * A(2, i);
        B(0, i) += x4 * B(2, i);
        B(1, i) += y4 * B(2, i);
    }
    return true;
}

// Finds the mix for which aA + bB sends X to (x, y). The x equation alone gives (k, -o) and the y
// equation alone gives (l, -r); each is weighted by the third coordinate it produces, q and -p.
// The combined third coordinate is p * p + q * q, so the two cannot cancel through opposite signs.
// False means that both weighted solutions vanish.
bool pencilCoefficients(const Matrix34& A, const Matrix34& B, const Vector4& X, double x, double y, double& a,
                        double& b)
{
    const Vector3 u = A * X, z = B * X;
    const double o = u[0] - x * u[2], r = u[1] - y * u[2];
    const double k = z[0] - x * z[2], l = z[1] - y * z[2];
    const double p = z[2] * r - u[2] * l, q = u[2] * k - z[2] * o;
    const double a1 = k * q - l * p, b1 = r * p - o * q;
    const double R = std::sqrt(a1 * a1 + b1 * b1);
    if (R == 0.0)
        return false;
    a = a1 / R;
    b = b1 / R;
    return true;
}

// False means that a pencil failed, and the candidates are then untouched. True can still come
// with three invalid candidates, so the caller must test each valid flag.
bool calculateSixPointThreeViewCameras(const double input[36], SixPointCandidate candidates[3])
{
    Matrix34 A[3], B[3];
    for (int v = 0; v < 3; ++v)
        if (!sixPointPencil(input, v, A[v], B[v]))
            return false;

    vnl_matrix<double> E(3, 5, 0.0);
    // The unknowns are the products X[j] * X[k] minus X[0] * X[3] for these pairs. The squared
    // terms drop out because columns j of A and B are proportional, and the fifth point makes the
    // coefficients sum to zero, which removes the pair {0, 3}.
    static const int pairs[5][2] = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}};
    for (int v = 0; v < 3; ++v) {
        const double x6 = xOf(input, v, 5), y6 = yOf(input, v, 5);
        double p[4], q[4], r[4], s[4], sum = 0.0;
        for (int j = 0; j < 4; ++j) {
            p[j] = A[v](0, j) - x6 * A[v](2, j);
            q[j] = A[v](1, j) - y6 * A[v](2, j);
            r[j] = B[v](0, j) - x6 * B[v](2, j);
            s[j] = B[v](1, j) - y6 * B[v](2, j);
            sum += p[j] * p[j] + q[j] * q[j] + r[j] * r[j] + s[j] * s[j];
        }
        // Gives the equations of the three views a comparable size before they share one matrix.
        const double scale = std::sqrt(sum);
        for (int j = 0; j < 4; ++j) {
            p[j] /= scale;
            q[j] /= scale;
            r[j] /= scale;
            s[j] /= scale;
        }
        for (int c = 0; c < 5; ++c) {
            const int j = pairs[c][0], k = pairs[c][1];
            E(v, c) = p[j] * s[k] - q[j] * r[k] + p[k] * s[j] - q[k] * r[j];
        }
    }
    // Three equations in five unknowns leave columns 3 and 4 as the null space, so the solution is
    // t * f + g for one unknown t.
    const vnl_matrix<double> V = rightSingularVectors(E);
    double f[5], g[5], sumFG[5], diffFG[5];
    for (int i = 0; i < 5; ++i) {
        f[i] = V(i, 3);
        g[i] = V(i, 4);
        sumFG[i] = f[i] + g[i];
        diffFG[i] = f[i] - g[i];
    }
    // Four evaluations recover the cubic in t, with each coefficient doubled. For t^3 + 2t^2 + 3t
    // + 4 they are Ff = 1, Fg = 4, Fs = 10 and Fd = -2, which gives c = {2, 4, 6, 8}.
    const double Ff = cubicForm(f), Fg = cubicForm(g), Fs = cubicForm(sumFG), Fd = cubicForm(diffFG);
    double c[4] = {2.0 * Ff, Fs - 2.0 * Fg - Fd, Fs - 2.0 * Ff + Fd, 2.0 * Fg};
    // Reversing the coefficients replaces t by 1 / t, so f and g have to be swapped with them to
    // describe the same vectors.
    if (std::fabs(c[0]) > std::fabs(c[3])) {
        std::swap(c[0], c[3]);
        std::swap(c[1], c[2]);
        for (int i = 0; i < 5; ++i)
            std::swap(f[i], g[i]);
    }
    double re[3] = {0.0, 0.0, 0.0}, im[3] = {0.0, 0.0, 0.0};
    const unsigned found = cubicRoots(c, re, im);

    for (unsigned k = 0; k < 3; ++k) {
        SixPointCandidate& out = candidates[k];
        out.valid = false;
        if (k >= found)
            continue;
        // Nearly real roots pass: 2 + 0.05i is within the limit of 0.06, while 2 + 0.07i is not.
        // The imaginary part is then ignored.
        if (!std::isfinite(re[k]) || !std::isfinite(im[k]) || std::fabs(im[k]) > 0.03 * std::fabs(re[k]))
            continue;
        out.valid = true;
        double w[5];
        for (int i = 0; i < 5; ++i)
            w[i] = re[k] * f[i] + g[i];
        // Each row is a linear identity between the differences in w and the sixth point, so the
        // point is the null vector of N.
        vnl_matrix<double> N(6, 4, 0.0);
        N(0, 0) = w[4] - w[3];
        N(0, 3) = w[0] - w[1];
        N(1, 0) = w[4] - w[2];
        N(1, 2) = w[0];
        N(2, 0) = w[3] - w[2];
        N(2, 1) = w[1];
        N(3, 1) = w[4];
        N(3, 3) = w[0] - w[2];
        N(4, 1) = w[4] - w[1];
        N(4, 2) = w[0] - w[3];
        N(5, 2) = w[3];
        N(5, 3) = w[1] - w[2];
        vnl_svd<double> svd(N);
        const vnl_vector<double> X6 = svd.nullvector();
        for (int i = 0; i < 4; ++i)
            out.sixthPoint[i] = X6[i];

        Matrix34 P[3];
        for (int v = 0; v < 3; ++v) {
            double a = 0.0, b = 0.0;
            if (!pencilCoefficients(A[v], B[v], out.sixthPoint, xOf(input, v, 5), yOf(input, v, 5), a, b)) {
                out.valid = false;
                // This leaves the current view only; the flag is tested after the loop.
                continue;
            }
            P[v] = A[v] * a + B[v] * b;
        }
        if (!out.valid)
            continue;
        for (Matrix34& camera : P)
            divideByNorm(camera);
        Matrix44 H;
        canonicalFrameTransform(H, P[0]);
        for (Matrix34& camera : P)
            camera = camera * H;
        const Vector4 C0 = projectionCentre(P[0]);
        // The centre of [D | 0] has W = 1. It is judged in single precision, where the
        // rounding of the pseudo-inverse (far below 1e-8) vanishes and a failed transform
        // does not: anything but exactly 1 is rejected.
        const float w0 = static_cast<float>(C0[3]);
        if (!(std::fabs(w0 - 1.0f) <= kSmallestNormal)) {
            out.valid = false;
            continue;
        }
        // Scales the frame so that the first and third camera centres lie one unit apart. The
        // sixth point is not carried along and stays in the five-point basis.
        const Vector4 C2 = projectionCentre(P[2]);
        float squared = 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float gap = static_cast<float>(C2[i] / C2[3] - C0[i] / C0[3]);
            squared += gap * gap;
        }
        const double d = std::sqrt(squared);
        Matrix44 S(0.0);
        S(0, 0) = S(1, 1) = S(2, 2) = d;
        S(3, 3) = 1.0;
        for (int v = 0; v < 3; ++v) {
            P[v] = P[v] * S;
            divideByNorm(P[v]);
            out.cameras[v] = P[v];
        }
    }
    return true;
}

} // namespace MultiView
} // namespace Quennel
