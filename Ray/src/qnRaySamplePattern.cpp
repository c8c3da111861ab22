/*
 * Fills a caller's array of nx * ny points in the unit square, row by row with x fastest, and
 * derives generator seeds from sample positions. The random patterns advance the caller's
 * generator, so equal output needs an equally seeded one; an empty grid writes and draws nothing.
 */
#include <Ray/qnRaySamplePattern.h>

#include <cstring>
#include <utility>

namespace Quennel {
namespace Ray {

namespace {

// Exact in single precision.
inline float draw(std::mt19937& g) { return static_cast<float>(g() & 0xFFFFFFu) * (1.0f / 16777216.0f); }

inline uint32_t bitsOf(float f)
{
    // Copies the bits, since a numeric cast would drop the fraction and is undefined for negative
    // values.
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

} // namespace

void uniformDistribution(Vec2f* samples, uint32_t nx, uint32_t ny)
{
    if (nx == 0 || ny == 0)
        return;
    const float rx = 1.0f / static_cast<float>(nx), ry = 1.0f / static_cast<float>(ny);
    for (uint32_t j = 0; j < ny; ++j)
        for (uint32_t i = 0; i < nx; ++i)
            samples[j * nx + i] = Vec2f((static_cast<float>(i) + 0.5f) * rx, (static_cast<float>(j) + 0.5f) * ry);
}

void stratifiedDistribution(Vec2f* samples, uint32_t nx, uint32_t ny, std::mt19937& generator)
{
    if (nx == 0 || ny == 0)
        return;
    const float rx = 1.0f / static_cast<float>(nx), ry = 1.0f / static_cast<float>(ny);
    for (uint32_t j = 0; j < ny; ++j)
        for (uint32_t i = 0; i < nx; ++i) {
            // Separate statements fix the order of the draws; as arguments of one call their order
            // would be unspecified.
            const float u = draw(generator);
            const float v = draw(generator);
            samples[j * nx + i] = Vec2f((u + static_cast<float>(i)) * rx, (v + static_cast<float>(j)) * ry);
        }
}

void multiJitteredDistribution(Vec2f* samples, uint32_t nx, uint32_t ny, std::mt19937& generator)
{
    if (nx == 0 || ny == 0)
        return;
    const float fx = static_cast<float>(nx), fy = static_cast<float>(ny);
    for (uint32_t j = 0; j < ny; ++j)
        for (uint32_t i = 0; i < nx; ++i) {
            const float u = draw(generator);
            const float v = draw(generator);
            const float fi = static_cast<float>(i), fj = static_cast<float>(j);
            // x falls in column i, substrip j, and y in row j, substrip i: on a 2 by 2 grid, i =
            // 1, j = 0, u = v = 0.5 gives (0.625, 0.375).
            samples[j * nx + i] = Vec2f(((u + fj) / fy + fi) / fx, ((fi + v) / fx + fj) / fy);
        }
    for (uint32_t j = 0; j < ny; ++j) {
        // draw() stays below 1, so k runs from j to ny - 1. Swapping x within a column, and below
        // y within a row, keeps each point in its cell and each substrip used once.
        const uint32_t k = j + static_cast<uint32_t>(draw(generator) * static_cast<float>(ny - j));
        for (uint32_t i = 0; i < nx; ++i)
            std::swap(samples[j * nx + i].x, samples[k * nx + i].x);
    }
    for (uint32_t i = 0; i < nx; ++i) {
        const uint32_t k = i + static_cast<uint32_t>(draw(generator) * static_cast<float>(nx - i));
        for (uint32_t j = 0; j < ny; ++j)
            std::swap(samples[j * nx + i].y, samples[j * nx + k].y);
    }
}

uint32_t sampleSeed(float s) { return bitsOf(s * 548900.0f + 5489.0f); }
uint32_t sampleSeed(const Vec2f& s) { return bitsOf((s.y + s.x) * 548900.0f + 10978.0f); }
uint32_t sampleSeed(const Vec3f& s) { return bitsOf(((s.z + s.y) + s.x) * 548900.0f + 16467.0f); }

} // namespace Ray
} // namespace Quennel
