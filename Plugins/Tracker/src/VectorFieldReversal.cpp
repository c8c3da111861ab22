/*
 * Turns a forward displacement field into a backward one: where the input says how far each pixel
 * moves, the output says at each target pixel how far back its source lies. Every cell of four
 * neighbouring pixels is moved as a quad, and inverseBilinear finds where in the cell a covered
 * target pixel came from. Where quads overlap, the smallest mean depth wins, so the depth output
 * doubles as the depth buffer during the pass. Alpha is resampled at the source position, and the
 * area of the moved quad is stored beside it. Pixels that no quad reached get neutral values in a
 * last pass.
 */
#include <Tracker/VectorFieldReversal.h>

#include <Tracker/Geometry.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>

namespace Norv {
namespace Image {

namespace {

constexpr float kTiny = 7.052966e-38f;
constexpr float kZeroCoefficient = 0.001f;

const char* const kErrorPrefix = "Norv::Image::reverseVectorFieldImage: Error. ";

// Decides whether a coefficient takes part in an equation at all; usableDivisor below is the far
// finer check that only rules out dividing by nearly nothing.
bool counts(float v) { return std::fabs(v) > kZeroCoefficient; }

bool usableDivisor(float v) { return std::fabs(v) > kTiny; }

bool shapeFits(const ImageBuffer<float>& uv, const ImageBuffer<float>& other, int depth, const char* what)
{
    if (other.width == uv.width && other.height == uv.height && other.depth == depth)
        return true;
    std::cerr << kErrorPrefix << what << other.width << " x " << other.height << " x " << other.depth
              << " don't work with the uv image:  " << uv.width << " x " << uv.height << " x " << uv.depth << std::endl;
    return false;
}

// The near-parallelogram case: the s t term (nearly) vanishes from one
// combination of the two equations, so one unknown is linear.
bool solveNearParallelogram(float f, float k, float g, float e, float l, float h, float qx, float qy, float& s,
                            float& t)
{
    // Without the product term the equations are s f + t g = qx and s k + t e = qy, solved by
    // determinants. For f = e = 2, g = k = 0 and q = (1, 1), det is 4 and s and t are 0.5.
    if (!counts(l) && !counts(h)) {
        const float det = f * e - g * k;
        if (!usableDivisor(det))
            return false;
        s = (qx * e - g * qy) / det;
        t = (f * qy - k * qx) / det;
        return true;
    }
    // h * (first) - l * (second) has no s t term: s A + t B = C.
    const float A = f * h - k * l, B = g * h - e * l, C = h * qx - l * qy;
    // With one unknown known, each equation is linear in the other. Whichever has a divisor that
    // isn't nearly zero serves, the first equation being tried first.
    const auto other = [&](float known, bool knownIsT, float& unknown) {
        // The first equation, else the second, solved for the remaining unknown.
        const float d1 = knownIsT ? f + known * l : g + known * l;
        const float d2 = knownIsT ? k + known * h : e + known * h;
        const float r1 = knownIsT ? qx - known * g : qx - known * f;
        const float r2 = knownIsT ? qy - known * e : qy - known * k;
        if (counts(d1) && usableDivisor(d1)) {
            unknown = r1 / d1;
            return true;
        }
        if (counts(d2) && usableDivisor(d2)) {
            unknown = r2 / d2;
            return true;
        }
        return false;
    };
    // A is negligible, so the combined equation holds t alone, and s follows from one of the
    // originals.
    if (counts(B) && usableDivisor(B) && !counts(A)) {
        t = C / B;
        return other(t, true, s);
    }
    if (counts(A) && usableDivisor(A) && !counts(B)) {
        s = C / A;
        return other(s, false, t);
    }
    return false;
}

} // namespace

void fillValue(ImageBuffer<float>& buffer, float value)
{
    std::fill(buffer.pixels, buffer.pixels + buffer.elementCount(), value);
}

bool sameSize(const ImageBuffer<float>& a, const ImageBuffer<float>& b)
{
    return a.width == b.width && a.height == b.height;
}

// Finds the cell coordinates s and t whose bilinear blend of the four moved corners hits point.
// The offsets belong to the corners (0,0), (0,1), (1,0) and (1,1), in that order. There can be two
// answers, and either may lie outside the cell; picking one is left to the caller. Returns false
// when no answer is found.
bool inverseBilinear(const float a[2], const float d[2], const float c[2], const float e[2], const float point[2],
                     float solution1[2], float solution2[2])
{
    const float PA[2] = {a[0], a[1]}, PC[2] = {1 + c[0], c[1]}, PD[2] = {d[0], 1 + d[1]}, PE[2] = {1 + e[0], 1 + e[1]};
    // Relative to corner A the equations become s f + t g + s t l = qx and s k + t ee + s t h =
    // qy; l and h measure how far the quad is from a parallelogram.
    const float f = PC[0] - PA[0], k = PC[1] - PA[1];
    const float g = PD[0] - PA[0], ee = PD[1] - PA[1];
    const float l = PA[0] - PC[0] - PD[0] + PE[0], h = PA[1] - PC[1] - PD[1] + PE[1];
    const float qx = point[0] - PA[0], qy = point[1] - PA[1];
    const float m = 2 * (l * k - f * h), n = 2 * (g * h - l * ee);
    // Both m and n are divisors below, so the quadratic is used only if neither is close to zero.
    if (std::fabs(m) > 1e-4f && std::fabs(n) > 1e-4f) {
        const float o = g * k - h * qx + l * qy - f * ee;
        const float A0 = g * k + h * qx, c0 = k * qx - f * qy;
        // Eliminating s or t leaves two quadratics with the same discriminant w, so one root r
        // serves both. A negative w means that no real s and t reach the point.
        const float w = 4 * (g * h - l * ee) * c0 + o * o;
        if (w < 0)
            return false;
        const float r = std::sqrt(w);
        // Example: f = ee = l = h = 1, k = g = 0 and q = (0.75, 0.75) give w = 4 and r = 2.
        // Solution 1 is (0.5, 0.5), inside the cell, and solution 2 is (-1.5, -1.5).
        solution1[0] = (A0 - l * qy - f * ee + r) / -m;
        solution1[1] = (o + r) / -n;
        solution2[0] = (-A0 + l * qy + f * ee + r) / m;
        solution2[1] = (r - o) / n;
        return true;
    }
    float s, t;
    if (!solveNearParallelogram(f, k, g, ee, l, h, qx, qy, s, t))
        return false;
    // The linear case has one answer; it is written to both so that the caller can treat the two
    // cases alike.
    solution1[0] = solution2[0] = s;
    solution1[1] = solution2[1] = t;
    return true;
}

// The uv image needs two components and at least 2 x 2 pixels, z and alpha one component at the
// same size. outArea must already have the uv size; the other outputs are allocated here when
// their dimensions differ. Returns false, with a message on std::cerr, if a shape doesn't fit.
bool reverseVectorFieldImage(const ImageBuffer<float>& uv, const ImageBuffer<float>& z, const ImageBuffer<float>& alpha,
                             ImageBuffer<float>& outUV, ImageBuffer<float>& outZ, ImageBuffer<float>& outAlpha,
                             ImageBuffer<float>& outArea)
{
    if (uv.width < 2 || uv.height < 2 || uv.depth != 2) {
        std::cerr << kErrorPrefix << "UV Image dimensions: " << uv.width << " x " << uv.height << " x " << uv.depth
                  << " are too small. " << std::endl;
        return false;
    }
    if (!shapeFits(uv, z, 1, "z image dimensions: "))
        return false;
    if (!shapeFits(uv, alpha, 1, "alpha image dimensions: "))
        return false;
    if (outArea.width != uv.width || outArea.height != uv.height || outArea.depth < 1) {
        std::cerr << kErrorPrefix << "area image dimensions: " << outArea.width << " x " << outArea.height << " x "
                  << outArea.depth << " don't work with the uv image:  " << uv.width << " x " << uv.height << " x "
                  << uv.depth << std::endl;
        return false;
    }
    if (!outUV.sameDimensions(uv))
        outUV.allocate(uv.width, uv.height, uv.depth);
    if (!outZ.sameDimensions(z))
        outZ.allocate(z.width, z.height, z.depth);
    if (!outAlpha.sameDimensions(alpha))
        outAlpha.allocate(alpha.width, alpha.height, alpha.depth);
    // FLT_MAX marks a pixel as not reached and, in outZ, lets the first quad pass the depth test.
    fillValue(outUV, FLT_MAX);
    fillValue(outZ, FLT_MAX);
    fillValue(outAlpha, 0);

    const int W = outUV.width, H = outUV.height;
    // Absent corners borrow from the first present one, in this order.
    static const int kBorrow[4][3] = {{1, 3, 2}, {0, 2, 3}, {1, 3, 0}, {0, 2, 1}}; // A, C, E, D
    // Corners run round the cell as A, C, E, D, so neighbours in the table share an edge. The area
    // sum below depends on that.
    static const int kOffset[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i + 1 < uv.height; ++i)
        for (int j = 0; j + 1 < uv.width; ++j) {
            bool present[4];
            int presentCount = 0;
            float zSum = 0;
            for (int q = 0; q < 4; ++q) {
                const int x = j + kOffset[q][0], y = i + kOffset[q][1];
                // An alpha of practically zero means that the pixel holds no usable vector or
                // depth.
                present[q] = std::fabs(alpha.at(x, y, 0)) > kTiny;
                if (present[q]) {
                    ++presentCount;
                    zSum += z.at(x, y, 0);
                }
            }
            // A cell without any present corner draws nothing, which also keeps the mean depth
            // from dividing by zero.
            if (presentCount == 0)
                continue;
            float vec[4][2];
            for (int q = 0; q < 4; ++q) {
                int from = q;
                if (!present[q])
                    for (int b : kBorrow[q])
                        if (present[b]) {
                            from = b;
                            break;
                        }
                // An absent corner takes over the displacement of a present one but keeps its own
                // grid position, so the cell doesn't collapse.
                vec[q][0] = uv.at(j + kOffset[from][0], i + kOffset[from][1], 0);
                vec[q][1] = uv.at(j + kOffset[from][0], i + kOffset[from][1], 1);
            }
            const float zq = zSum / presentCount;
            double pos[4][2];
            Quennel::TrackerGeometry::Box2f bounds(j + vec[0][0], i + vec[0][1], j + vec[0][0], i + vec[0][1]);
            for (int q = 0; q < 4; ++q) {
                pos[q][0] = j + kOffset[q][0] + vec[q][0];
                pos[q][1] = i + kOffset[q][1] + vec[q][1];
                bounds.extend(static_cast<float>(pos[q][0]), static_cast<float>(pos[q][1]));
            }
            // Clamped before the cast, so far-off corners can't overflow an int, then rounded
            // outwards: bounds from 2.3 to 4.6 scan columns 2 to 5. Pixels that the quad doesn't
            // cover are dropped by the inside test.
            const int x0 = static_cast<int>(std::floor(std::clamp(bounds.x0, 0.f, float(W - 1))));
            const int x1 = static_cast<int>(std::ceil(std::clamp(bounds.x1, 0.f, float(W - 1))));
            const int y0 = static_cast<int>(std::floor(std::clamp(bounds.y0, 0.f, float(H - 1))));
            const int y1 = static_cast<int>(std::ceil(std::clamp(bounds.y1, 0.f, float(H - 1))));
            // Outline A, C, E, D of the moved corners.
            double twice = 0;
            for (int q = 0; q < 4; ++q) {
                const double* p = pos[q];
                const double* r = pos[(q + 1) % 4];
                // Sum of cross products round the outline, twice the signed area. An unmoved cell
                // gives 2 and so an area of 1, the value that unreached pixels get too.
                twice += p[0] * r[1] - p[1] * r[0];
            }
            const float area = static_cast<float>(std::fabs(0.5 * twice));
            for (int ty = y0; ty <= y1; ++ty)
                for (int tx = x0; tx <= x1; ++tx) {
                    // inverseBilinear works with the cell's first corner at (0, 0), so the target
                    // is made relative to it.
                    const float point[2] = {float(tx - j), float(ty - i)};
                    float s1[2], s2[2];
                    // The table order is A, C, E, D but the parameters want A, D, C, E, hence the
                    // indices 0, 3, 1, 2.
                    if (!inverseBilinear(vec[0], vec[3], vec[1], vec[2], point, s1, s2))
                        continue;
                    // The margin of 0.003 keeps pixels on an edge between two cells from being
                    // lost to rounding. Both cells may then claim the pixel, and the depth test
                    // settles it.
                    const auto inside = [](const float* s) {
                        return s[0] >= -0.003f && s[0] <= 1.003f && s[1] >= -0.003f && s[1] <= 1.003f;
                    };
                    const float* st = inside(s1) ? s1 : (inside(s2) ? s2 : nullptr);
                    // The strict comparison keeps the earlier quad at equal depth, and its negated
                    // form also rejects a depth that is NaN.
                    if (!st || !(zq < outZ.at(tx, ty, 0)))
                        continue;
                    // Source position minus target position. If everything moves right by 2,
                    // target 12 comes from 10 and gets -2.
                    outUV.at(tx, ty, 0) = j + st[0] - tx;
                    outUV.at(tx, ty, 1) = i + st[1] - ty;
                    outZ.at(tx, ty, 0) = zq;
                    const float sx = j + st[0], sy = i + st[1];
                    const int fx = static_cast<int>(std::floor(sx)), fy = static_cast<int>(std::floor(sy));
                    // A farther quad may already have added its alpha here, and the sum below has
                    // to start from zero.
                    for (int c = 0; c < outAlpha.depth; ++c)
                        outAlpha.at(tx, ty, c) = 0;
                    for (int row = fy; row <= fy + 1; ++row)
                        for (int col = fx; col <= fx + 1; ++col) {
                            // Bilinear weights: sx = 10.25 gives column 10 a weight of 0.75 and
                            // column 11 a weight of 0.25.
                            const float wgt =
                                std::max(0.f, 1 - std::fabs(sx - col)) * std::max(0.f, 1 - std::fabs(sy - row));
                            // At the last column or row the second neighbour lies outside the
                            // image, even when its weight is 0, so the index is clamped before the
                            // read.
                            const int cx = std::clamp(col, 0, alpha.width - 1),
                                      cy = std::clamp(row, 0, alpha.height - 1);
                            for (int c = 0; c < alpha.depth; ++c)
                                outAlpha.at(tx, ty, c) += wgt * alpha.at(cx, cy, c);
                        }
                    outArea.at(tx, ty, 0) = area;
                }
        }
    // Unreached pixels get a zero vector, zero alpha and an area of 1. Their outZ stays at
    // FLT_MAX, which still tells them apart from reached ones.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (outUV.at(x, y, 0) == FLT_MAX) {
                outUV.at(x, y, 0) = outUV.at(x, y, 1) = 0;
                outAlpha.at(x, y, 0) = 0;
                outArea.at(x, y, 0) = 1;
            }
    return true;
}

} // namespace Image
} // namespace Norv
