#pragma once
// Per-pixel functors of the one-texture processors, applied in place.
#include <cmath>

namespace Quennel {
namespace PixelFunctor {

struct Blank {
    void operator()(float& v) const { v = 0.0f; }
};

// Linear light to sRGB; a NaN takes the power branch.
struct LinearTosRGB {
    static constexpr float kThreshold = 0.00313080495f;
    static float apply(float v)
    {
        if (v < kThreshold)
            return v * 12.92f;
        return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    }
    void operator()(float& v) const { v = apply(v); }
};

struct Scale {
    float factor = 1.0f;
    void operator()(float& v) const { v *= factor; }
};

struct SquareTexture {
    void operator()(float& v) const { v *= v; }
};

struct Subtract {
    float operator()(float a, float b) const { return a - b; }
};

} // namespace PixelFunctor
} // namespace Quennel
