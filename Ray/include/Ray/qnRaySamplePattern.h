#pragma once

// Square patterns of two-dimensional sample positions in the unit square, stored row by
// row (sample j * nx + i is column i, row j). The random patterns draw from the calling
// thread's MT19937 generator, keeping the low 24 bits of each output.

#include <Ray/qnRayVector.h>

#include <cstdint>
#include <random>

namespace Quennel {
namespace Ray {

struct SamplePattern {
    // Room for sampleCount * sampleCount samples, owned by the caller.
    Vec2f* samples = nullptr;
    int32_t sampleCount = 0;
};

// Cell centres; no generator.
void uniformDistribution(Vec2f* samples, uint32_t nx, uint32_t ny);
// One uniform point per cell: 2 nx ny draws.
void stratifiedDistribution(Vec2f* samples, uint32_t nx, uint32_t ny, std::mt19937& generator);
// One point per cell whose coordinates also fall into distinct sub-strata along each
// axis, then shuffled: 2 nx ny + ny + nx draws.
void multiJitteredDistribution(Vec2f* samples, uint32_t nx, uint32_t ny, std::mt19937& generator);

// The generator seed of a pattern request: the bit pattern of a float made from the seed.
uint32_t sampleSeed(float s);
uint32_t sampleSeed(const Vec2f& s);
uint32_t sampleSeed(const Vec3f& s);

} // namespace Ray
} // namespace Quennel
