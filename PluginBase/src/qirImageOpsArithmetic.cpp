/*
 * Runs per-pixel arithmetic on device images, one kernel launch per call at the most. Two small
 * helpers carry the common sequence for two-input and per-channel functions: check the inputs
 * against the destination's box, bind the images, run. Overloads that return an image make the
 * output from the first input's info and then call the writing form.
 */
#include "PluginBase/qirImageOpsArithmetic.h"

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

namespace {

// Images are bound as first input, second input, destination; the order matters for subtract and
// divide.
void binary(const char* name, const Compute::ProgramSource& program, const Image& a, const Image& b, Image& destination)
{
    requireCover(name, destination.box(), {&a, &b});
    KernelRun(program, bind({&a, &b, &destination})).run();
}

// hash picks the kernel parameter that receives the four values, so one helper serves gains,
// exponents and offsets.
void perChannel(const char* name, const Compute::ProgramSource& program, std::uint64_t hash, const Image& source,
                Image& destination, const std::array<float, 4>& values)
{
    requireCover(name, destination.box(), {&source});
    KernelRun(program, bind({&source, &destination})).set(param(hash), values).run();
}

} // namespace

void accumulate(const Image& source, Image& destination)
{
    requireCover("accumulate", destination.box(), {&source});
    KernelRun(Programs::kAccumulate, bind({&source, &destination})).run();
}

void add(const Image& a, const Image& b, Image& d) { binary("add", Programs::kAdd, a, b, d); }
void subtract(const Image& a, const Image& b, Image& d) { binary("subtract", Programs::kSubtract, a, b, d); }
void multiply(const Image& a, const Image& b, Image& d) { binary("multiply", Programs::kMultiply, a, b, d); }
void divide(const Image& a, const Image& b, Image& d) { binary("divide", Programs::kDivide, a, b, d); }
void minimum(const Image& a, const Image& b, Image& d) { binary("minimum", Programs::kMinimum, a, b, d); }
void maximum(const Image& a, const Image& b, Image& d) { binary("maximum", Programs::kMaximum, a, b, d); }

void maximum(const Image& a, const Image& b, Image& destination, const Box& box)
{
    // A box from 0 to 50 on a destination from 20 to 100 runs over 20 to 50. The inputs need to
    // cover just that part, not the whole destination.
    const Box inside = box.intersect(destination.box());
    requireCover("maximum", inside, {&a, &b});
    KernelRun run(Programs::kMaximum, bind({&a, &b, &destination}));
    // An all-zero box would mean the whole output to the launch: an empty
    // region runs nothing.
    if (!inside.empty())
        run.run(region(inside));
}

void absoluteDifference(const Image& a, const Image& b, Image& d)
{
    binary("absoluteDifference", Programs::kAbsoluteDifference, a, b, d);
}

Image absoluteDifference(const Image& a, const Image& b)
{
    // The result takes its box and components from a, so b has to cover a's box.
    Image out = newImage(a.info(), a);
    absoluteDifference(a, b, out);
    return out;
}

void complexMultiply(const Image& a, const Image& b, Image& d)
{
    binary("complexMultiply", Programs::kComplexMultiply, a, b, d);
}

void multiplyChannels(const Image& source, Image& destination, const std::array<float, 4>& gains)
{
    perChannel("multiplyChannels", Programs::kChannelGain, Params::kGains, source, destination, gains);
}

void multiplyChannels(const Image& source, Image& destination, float g0, float g1)
{
    // Gains of 1 leave the third and fourth channels as they are.
    multiplyChannels(source, destination, {g0, g1, 1.f, 1.f});
}

void scale(const Image& source, Image& destination, float s) { multiplyChannels(source, destination, {s, s, s, s}); }

void powerChannels(const Image& source, Image& destination, const std::array<float, 4>& exponents)
{
    perChannel("powerChannels", Programs::kChannelPower, Params::kExponents, source, destination, exponents);
}

void powerChannels(const Image& source, Image& destination, float e)
{
    powerChannels(source, destination, {e, e, e, e});
}

void addChannels(const Image& source, Image& destination, const std::array<float, 4>& offsets)
{
    perChannel("addChannels", Programs::kChannelOffset, Params::kOffsets, source, destination, offsets);
}

void invert(const Image& source, Image& destination)
{
    requireCover("invert", destination.box(), {&source});
    KernelRun(Programs::kOneMinus, bind({&source, &destination})).run();
}

Image invert(const Image& source)
{
    Image out = newImage(source.info(), source);
    invert(source, out);
    return out;
}

// Maps sourceLow to targetLow and sourceLow + sourceSpan to targetLow + targetSpan. Going from low
// 2, span 4 to low 0, span 1, the gain is 0.25 and the offset -0.5, so 2 gives 0 and 6 gives 1.
void affineMapInPlace(Image& image, float targetLow, float sourceLow, float targetSpan, float sourceSpan)
{
    // A zero source span can't be divided by; a gain of 1 then leaves a plain shift by targetLow -
    // sourceLow.
    const float gain = sourceSpan != 0.f ? targetSpan / sourceSpan : 1.f;
    const float offset = targetLow - sourceLow * gain;
    KernelRun(Programs::kAffineInPlace, bind({&image}))
        .set(param(Params::kAffineGain), gain)
        .set(param(Params::kAffineOffset), offset)
        .run();
}

} // namespace ImageOps
} // namespace Qir
