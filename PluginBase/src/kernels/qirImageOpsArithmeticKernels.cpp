// Kernel bodies of the per-pixel arithmetic.

#include <cmath>
#include <limits>

#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace Programs {
namespace {

using namespace kernels;

// out = F(in0, in1) per component, plain reads; the output may be an input.
template <class F> struct Binary {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band) { pointMap<2>(b, band, F()); }
};

struct AddTo {
    // The destination is the second image and the output: d + s.
    float operator()(float s, float d) const { return d + s; }
};
struct Sum {
    float operator()(float a, float b) const { return a + b; }
};
struct Difference {
    float operator()(float a, float b) const { return a - b; }
};
struct Quotient {
    // -0 counts as 0: no infinity from a zero divisor.
    float operator()(float a, float b) const { return b != 0.f ? a / b : 0.f; }
};
struct Larger {
    // NaN in b keeps a; NaN in a is kept.
    float operator()(float a, float b) const { return b > a ? b : a; }
};
struct Smaller {
    float operator()(float a, float b) const { return b < a ? b : a; }
};

// abs(a - b) times a factor that the set-up makes 1.
struct AbsoluteDifference : UnitFactor {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float k = p.factor;
        pointMap<2>(b, band, [k](float a, float c) { return std::fabs(a - c) * k; });
    }
};

// (a0 + i a1)(b0 + i b1) on two-component images.
struct ComplexMultiply {
    static constexpr Gran gran = Gran::PerPixel;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        const View<float> a = b.view(0), c = b.view(1), out = b.out();
        for (int y = band.y0; y < band.y1; ++y) {
            const float *ar = a.row(y, 0), *ai = a.row(y, 1), *br = c.row(y, 0), *bi = c.row(y, 1);
            float *orr = out.row(y, 0), *oi = out.row(y, 1);
            for (int x = band.x0; x < band.x1; ++x) {
                const float re = ar[x] * br[x] - ai[x] * bi[x], im = ai[x] * br[x] + ar[x] * bi[x];
                orr[x] = re;
                oi[x] = im;
            }
        }
    }
};

// The power as the kernel defines it: special exponents first, then
// exp(e ln v) with an invalid logarithm giving 0 and a saturating exponential.
float power(float v, float e)
{
    if (e == 0.5f)
        return std::sqrt(v);
    if (e == 2.f)
        return v * v;
    if (e == 0.f)
        return 1.f;
    if (v == 0.f)
        return 0.f;
    const float t = e * std::log(v);
    if (t != t)
        return 0.f;
    if (t > 88.f)
        return std::numeric_limits<float>::max();
    if (t <= -88.f)
        return 0.f;
    return std::exp(t);
}

struct Gain {
    static constexpr std::uint64_t hash = Params::kGains;
    static constexpr float start = 1.f;
    static float apply(float v, float k) { return v * k; }
};
struct Power {
    static constexpr std::uint64_t hash = Params::kExponents;
    static constexpr float start = 1.f;
    static float apply(float v, float k) { return power(v, k); }
};
struct Offset {
    static constexpr std::uint64_t hash = Params::kOffsets;
    static constexpr float start = 0.f;
    static float apply(float v, float k) { return v + k; }
};

// out = Op(source, value[c]) with one value per component.
template <class Op> struct PerChannel {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float value[4] = {Op::start, Op::start, Op::start, Op::start};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, value, Op::hash)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        pointMapC<1>(b, band, [&p](int c) {
            const float k = p.value[c];
            return [k](float v) { return Op::apply(v, k); };
        });
    }
};

struct OneMinus {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        pointMap<1>(b, band, [](float v) { return 1.f - v; });
    }
};

// gain v + offset on the one image, in place.
struct AffineInPlace {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float gain = 1.f;
        float offset = 0.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, gain, Params::kAffineGain),
                                           QIR_PARAM(P, offset, Params::kAffineOffset)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float g = p.gain, o = p.offset;
        pointMap<1>(b, band, [g, o](float v) { return g * v + o; });
    }
};

} // namespace

QN_KERNEL(Binary<AddTo>, kAccumulate, 500, "d4a43085fe3b31c09297fc9af9ca23740a857e8354bf9e591df73840b7e221b5",
          Combos::same(2));
QN_KERNEL(Binary<Sum>, kAdd, 510, "27beaf85b0c7783a313628577f9ce46945a5c4294e345f17a10c18d4322e66a3", Combos::same(3));
QN_KERNEL(Binary<Difference>, kSubtract, 530, "010db80a15e680c9602fa67b663396acfaa5b6d43065374048b34ae25a9bb04e",
          Combos::same(3));
QN_KERNEL(Binary<Quotient>, kDivide, 540, "aadcaf82e81cbd5d737323ee1b8d320a13d23df26bce6d5337860fb75e2f371d",
          Combos::same(3));
QN_KERNEL(AbsoluteDifference, kAbsoluteDifference, 550,
          "1a915693f91c87ae88c712bc636324c0e745ebcd51e0a1968885f16278514662", Combos::same(3));
QN_KERNEL(Binary<Larger>, kMaximum, 560, "ebaee532c6920722f34e2338b86e6456f86d8c9ff13e55dffc68f65f6827d192",
          Combos::same(3));
QN_KERNEL(Binary<Smaller>, kMinimum, 570, "7ded1ca49fb3ad438a72c90526c66b237c072feb6e37b115b1ad01c92887ee01",
          Combos::same(3));
QN_KERNEL(ComplexMultiply, kComplexMultiply, 580, "526a2458558e771d0d40e070097dea1b3fc1fac45276b592f798411ba2ec635e",
          Combos::of({{"2f", "2f", "2f"}}));
QN_KERNEL(PerChannel<Gain>, kChannelGain, 590, "cd37ddca270c42567b6b3f8d6a8f29246f4ea37cd852e99ef301e6ced9b344cd",
          Combos::same(2));
QN_KERNEL(PerChannel<Power>, kChannelPower, 600, "90016b32549bfc8c30b64127d59c7da5a8e59e660059203508bc8e851d0e44df",
          Combos::same(2));
QN_KERNEL(PerChannel<Offset>, kChannelOffset, 610, "bf488d4b648e8f577e4e2a30d1ecbfcaa6633e51ffd8aef30ea1b367c59e860e",
          Combos::same(2));
QN_KERNEL(OneMinus, kOneMinus, 620, "0d10d55e643dd36444e2279e5722230b6dc2a46662ab4da8e341bee077af95cb",
          Combos::same(2));
QN_KERNEL(AffineInPlace, kAffineInPlace, 630, "0d08238eb694853c0aa9bdeb36d6f8fdd20abfe27024ddfec6d2513988bd3c8a",
          Combos::same(1));

// The product's body is the framework's own; its registrar is in the
// bundle's kernel table.
const Compute::ProgramSource kMultiply(nullptr, 0, 0,
                                       "6d4cf458f3982f3294db16e85a6ae87d28d026b0823add9bda7446a7e424d577");

} // namespace Programs
} // namespace ImageOps
} // namespace Qir
