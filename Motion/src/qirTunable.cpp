/*
 * Maps a tuning position t, from 0 to 1, onto lists of candidate parameter values, where 0 picks
 * the first entry and 1 the last. It also derives a smoothing sigma from a pyramid's level ratio.
 */
#include "Motion/qirTunable.h"

#include "Motion/qirMotionEstimatorParameters.h"

#include <cmath>

namespace Qir {
namespace ParameterHandling {

namespace {

template <class T> T selectValue(const T* values, std::size_t count, float t)
{
    if (count == 0)
        return 0;
    // A NaN fails every comparison and falls through to the first value.
    if (!(t > 0.f) || count == 1)
        return values[0];
    if (t >= 1.f)
        return values[count - 1];
    // Rounds to the nearest index, halves upwards: with 5 values, t = 0.6 gives 2.9 and index 2, t
    // = 0.7 gives 3.3 and index 3.
    const float position = t * static_cast<float>(count - 1) + 0.5f;
    return values[static_cast<std::size_t>(position)];
}

} // namespace

Tunable::~Tunable() = default;

std::int32_t tunedValue(const std::int32_t* values, std::size_t count, float t)
{
    return selectValue(values, count, t);
}

std::uint8_t tunedValue(const std::uint8_t* values, std::size_t count, float t)
{
    return selectValue(values, count, t);
}

void tuneBetween(Tunable& tunable, int index, int first, int last)
{
    // Index 3 between 1 and 5 gives t = 0.5. If first, last and index are all equal, 0 / 0 is NaN,
    // which selectValue() turns into the first value.
    tunable.tune(static_cast<float>(index - first) / static_cast<float>(last - first));
}

void tuneBetween(Tunable& tunable, float x, float lo, float hi) { tunable.tune((x - lo) / (hi - lo)); }

void TunableParameter<int>::tune(float t) { value = tunedValue(values.data(), values.size(), t); }

void TunableParameter<int>::addValue(int v)
{
    values.push_back(v);
    // The latest value added is current until tune() picks another; tuning an empty list sets 0.
    value = v;
}

} // namespace ParameterHandling

namespace MotionEstimator {

void MotionEstimatorParameters::tune(float t)
{
    using ParameterHandling::tunedValue;
    // One t serves lists of different lengths: t = 0.5 picks index 1 of 3 values and index 2 of 5.
    iterations.value = tunedValue(iterations.values.data(), iterations.values.size(), t);
    warps.value = tunedValue(warps.values.data(), warps.values.size(), t);
    windowRadius.value = tunedValue(windowRadius.values.data(), windowRadius.values.size(), t);
}

float matchingPyramidSigma(float levelRatio)
{
    // As the pyramid reads it: a ratio above 1 is its inverse.
    const float q = levelRatio > 1.f ? 1.f / levelRatio : levelRatio;
    // Zero, negative and NaN ratios end here, as does 1, where no scaling takes place; this also
    // keeps the division and the root below defined.
    if (!(q > 0.f) || q >= 1.f)
        return 0.f;
    // Ratios 0.5 and 2 both give q = 0.5, hence 0.6 * sqrt(3), about 1.04.
    return 0.6f * std::sqrt(1.f / (q * q) - 1.f);
}

} // namespace MotionEstimator
} // namespace Qir
