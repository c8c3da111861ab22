#pragma once

// Settings that follow a progress value t: 0 on the coarsest pyramid level,
// 1 on the finest. Each setting holds candidate values, coarsest first.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Qir {
namespace ParameterHandling {

class Tunable {
public:
    virtual ~Tunable();
    virtual void tune(float t) = 0;
};

// The nearest candidate for t (halves rounding up); the first for t <= 0,
// for one candidate and for a t that is not a number; the last for t >= 1;
// 0 for an empty list.
std::int32_t tunedValue(const std::int32_t* values, std::size_t count, float t);
std::uint8_t tunedValue(const std::uint8_t* values, std::size_t count, float t);

// tune((index - first) / (last - first)), differences taken as integers.
void tuneBetween(Tunable& tunable, int index, int first, int last);
void tuneBetween(Tunable& tunable, float x, float lo, float hi);

template <class T> class TunableParameter;

template <> class TunableParameter<int> : public Tunable {
public:
    void tune(float t) override;
    // Appends a candidate and makes it current.
    void addValue(int v);

    std::int32_t value = 0;
    std::vector<std::int32_t> values;
};

} // namespace ParameterHandling
} // namespace Qir
