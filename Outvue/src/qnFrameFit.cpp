/*
 * Fits frames to what OpenGL can hold: finds the largest size of about the same shape that passes
 * a caller's test, and averages RGBA pixels down to a smaller size. FrameDownscaler works out in
 * its constructor which source columns and rows each output pixel covers; rows() then computes
 * float output from these tables on several threads.
 */
#include <Outvue/qnFrameFit.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace Quennel {
namespace Outvue {

// Returns the frame itself when it fits, otherwise bisects on the long side. This relies on fits()
// accepting every size below one that it accepts. An empty frame, a maxSide below 1 or a smallest
// size that fails gives a default FrameSize.
FrameSize largestFittingSize(FrameSize frame, int maxSide, bool evenWidth, const std::function<bool(FrameSize)>& fits)
{
    if (frame.width < 1 || frame.height < 1 || maxSide < 1)
        return {};
    if (frame.width <= maxSide && frame.height <= maxSide && fits(frame))
        return frame;
    const bool wide = frame.width >= frame.height;
    const double longSide = wide ? frame.width : frame.height, shortSide = wide ? frame.height : frame.width;
    auto sized = [&](int l) {
        // A 7680 x 4320 frame with l = 4096 gives s = 2304; max() keeps a very flat frame from
        // reaching 0.
        const int s = std::max(1, int(std::lround(double(l) * shortSide / longSide)));
        FrameSize f = wide ? FrameSize{l, s} : FrameSize{s, l};
        // An even source width stays even: 1365 becomes 1364, and 1 becomes 2.
        if (evenWidth && frame.width % 2 == 0 && f.width % 2 == 1)
            f.width = f.width > 1 ? f.width - 1 : 2;
        return f;
    };
    int lo = 1, hi = int(std::min<double>(longSide, maxSide));
    if (!fits(sized(lo)))
        return {};
    while (lo < hi) {
        // Rounding up makes the loop end: with lo = 4 and hi = 5, mid is 5, while rounding down
        // would retry 4 forever.
        const int mid = lo + (hi - lo + 1) / 2;
        if (fits(sized(mid)))
            lo = mid;
        else
            hi = mid - 1;
    }
    return sized(lo);
}

float halfToFloat(std::uint16_t half)
{
    const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
    // 0x3C00 has exponent 15 and mantissa 0, which gives 1024 * 2^-10 = 1.
    const std::uint32_t exponent = (half >> 10) & 0x1Fu, mantissa = half & 0x3FFu;
    float magnitude;
    if (exponent == 0)
        magnitude = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        magnitude = mantissa ? NAN : INFINITY;
    else
        magnitude = std::ldexp(float(mantissa | 0x400u), int(exponent) - 25);
    std::uint32_t bits;
    std::memcpy(&bits, &magnitude, 4);
    // The sign goes in as a bit, so negative zero and NaN keep it too.
    bits |= sign;
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}

std::vector<FrameDownscaler::Span> FrameDownscaler::spans(int from, int to, std::vector<float>& weights)
{
    std::vector<Span> out(static_cast<size_t>(to));
    const double step = double(from) / double(to);
    for (int i = 0; i < to; ++i) {
        // Going from 5 to 2 gives a step of 2.5: output 0 covers pixels 0 to 2 with weights 0.4,
        // 0.4 and 0.2, output 1 pixels 2 to 4 with 0.2, 0.4 and 0.4.
        const double a = i * step, b = std::min(double(from), (i + 1) * step);
        Span& s = out[size_t(i)];
        s.first = std::min(from - 1, int(std::floor(a)));
        const int last = std::max(s.first, std::min(from - 1, int(std::ceil(b)) - 1));
        s.count = last - s.first + 1;
        // An index rather than a pointer, because push_back() may move the array.
        s.weights = weights.size();
        for (int c = s.first; c <= last; ++c)
            weights.push_back(float((std::min(double(c + 1), b) - std::max(double(c), a)) / (b - a)));
    }
    return out;
}

// The pixels are kept by pointer, so the memory has to outlive the rows() calls.
FrameDownscaler::FrameDownscaler(const void* pixels, FramePixels type, FrameSize from, FrameSize to)
    : pixels_(static_cast<const unsigned char*>(pixels)), type_(type), from_(from), to_(to)
{
    columns_ = spans(from.width, to.width, columnWeights_);
    rows_ = spans(from.height, to.height, rowWeights_);
}

void FrameDownscaler::sourceRow(int y, float* out) const
{
    // Source rows are tightly packed, four channels per pixel; bytes become 0 to 1, while the
    // float types pass unclamped.
    const size_t n = size_t(from_.width) * 4;
    switch (type_) {
    case FramePixels::UnsignedByte: {
        const unsigned char* p = pixels_ + size_t(y) * n;
        for (size_t i = 0; i < n; ++i)
            out[i] = float(p[i]) * (1.0f / 255.0f);
        break;
    }
    case FramePixels::HalfFloat: {
        const std::uint16_t* p = reinterpret_cast<const std::uint16_t*>(pixels_) + size_t(y) * n;
        for (size_t i = 0; i < n; ++i)
            out[i] = halfToFloat(p[i]);
        break;
    }
    case FramePixels::Float:
        std::memcpy(out, reinterpret_cast<const float*>(pixels_) + size_t(y) * n, n * sizeof(float));
        break;
    }
}

void FrameDownscaler::outputRow(int y, float* out, std::vector<float>& row) const
{
    std::fill(out, out + size_t(to_.width) * 4, 0.0f);
    const Span& r = rows_[size_t(y)];
    for (int k = 0; k < r.count; ++k) {
        const float wy = rowWeights_[r.weights + size_t(k)];
        sourceRow(r.first + k, row.data());
        for (int i = 0; i < to_.width; ++i) {
            const Span& c = columns_[size_t(i)];
            float* o = out + size_t(i) * 4;
            const float* p = row.data() + size_t(c.first) * 4;
            const float* wx = columnWeights_.data() + c.weights;
            for (int j = 0; j < c.count; ++j, p += 4) {
                const float w = wy * wx[j];
                o[0] += w * p[0];
                o[1] += w * p[1];
                o[2] += w * p[2];
                o[3] += w * p[3];
            }
        }
    }
}

void FrameDownscaler::rows(int first, int count, float* out, int threads) const
{
    const size_t rowFloats = size_t(to_.width) * 4;
    // Each band has its own scratch row and writes its own part of out, so no lock is needed. The
    // start of out is row first, not row 0.
    auto band = [&](int a, int b) {
        std::vector<float> row(size_t(from_.width) * 4);
        for (int y = a; y < b; ++y)
            outputRow(first + y, out + size_t(y) * rowFloats, row);
    };
    threads = std::max(1, std::min(threads, count));
    std::vector<std::thread> workers;
    // Ten rows on four threads split as 0-2, 2-5, 5-7 and 7-10, ends exclusive; the calling thread
    // takes the first band.
    for (int t = 1; t < threads; ++t)
        workers.emplace_back(band, count * t / threads, count * (t + 1) / threads);
    band(0, count / threads);
    for (std::thread& w : workers)
        w.join();
}

std::string glErrorText(unsigned error)
{
    const char* name = nullptr;
    switch (error) {
    case 0x0500:
        name = "GL_INVALID_ENUM";
        break;
    case 0x0501:
        name = "GL_INVALID_VALUE";
        break;
    case 0x0502:
        name = "GL_INVALID_OPERATION";
        break;
    case 0x0503:
        name = "GL_STACK_OVERFLOW";
        break;
    case 0x0504:
        name = "GL_STACK_UNDERFLOW";
        break;
    case 0x0505:
        name = "GL_OUT_OF_MEMORY";
        break;
    case 0x0506:
        name = "GL_INVALID_FRAMEBUFFER_OPERATION";
        break;
    // An unknown code still shows its number: 0x0507 gives "OpenGL error (0x0507)".
    default:
        name = "OpenGL error";
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", error);
    return std::string(name) + " (" + code + ")";
}

} // namespace Outvue
} // namespace Quennel
