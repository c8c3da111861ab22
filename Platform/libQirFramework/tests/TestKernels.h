/*
 * Three CPU kernels and the helpers that feed them and check their results. A point map and a
 * neighbour difference write an output image, while a reduction collects its result in a struct
 * that is merged across partial results. Each kernel works only on the components, rows and
 * columns of the band it is handed, so the work can be split. The image helpers build a float
 * image, fill it with a predictable pattern and flatten it into a vector for comparison.
 */
#pragma once

// Small kernels and image helpers shared by the framework's tests.

#include <mutex>
#include <numeric>
#include <vector>

#include "Qir/CpuKernel.h"
#include "Qir/QirLibrary.h"
#include "TestSupport/QirImages.h"

namespace qirtest {

using namespace Qir::Cpu;

// out = in * gain + offset[c]; bias is never set by the tests (default 0.25).
struct Affine {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a1";
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float gain = 2.f;
        float offset[4] = {0.f, 0.f, 0.f, 0.f};
        std::int32_t steps = 1;
        std::int32_t pair[2] = {0, 0};
        bool negate = false;
        float bias = 0.25f;
        float derived = 0.f; // set-up: gain * steps
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, gain, 0x1111),   QIR_PARAM(P, offset, 0x2222),
                                           QIR_PARAM(P, steps, 0x3333),  QIR_PARAM(P, pair, 0x4444),
                                           QIR_PARAM(P, negate, 0x5555), QIR_PARAM_NAMED(P, bias, "bias")};
    // The run step reads only derived, never gain or steps, so this has to come first. With gain 2
    // and steps 3, derived is 6.
    static void setup(P& p, const Bound&) { p.derived = p.gain * static_cast<float>(p.steps); }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        // The outer lambda settles the constants once per component and the inner one holds them
        // by value. Negate flips the gain but not the offset: derived 6, offset 0 and bias 0.25
        // turn 1 into -5.75.
        pointMapC<1>(b, band, [&p](int c) {
            const float g = p.negate ? -p.derived : p.derived, o = p.offset[c] + p.bias;
            return [g, o](float v) { return v * g + o; };
        });
    }
};

// Sum of every sample per component (float4), plus a short 1-int counter.
struct Sum {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a2";
    static constexpr Gran gran = Gran::PerComponent;
    // The zero defaults are the neutral start for combine, so components a band never visits add
    // nothing.
    struct R {
        float sum[4] = {0.f, 0.f, 0.f, 0.f};
        std::int32_t rows = 0;
    };
    static constexpr ParamDecl results[] = {QIR_PARAM(R, sum, 0x6666), QIR_PARAM(R, rows, 0x7777)};
    static void run(const NoParams&, R& r, const Bound& b, const Band& band)
    {
        const View<float> v = b.view(0);
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float* row = v.row(y, c);
                float s = 0.f;
                for (int x = band.x0; x < band.x1; ++x)
                    s += row[x];
                r.sum[c] += s;
                // Counts once per row and component: a band of 3 rows and 2 components adds 6.
                ++r.rows;
            }
    }
    static void combine(R& into, const R& from)
    {
        for (int c = 0; c < 4; ++c)
            into.sum[c] += from.sum[c];
        into.rows += from.rows;
    }
};

// Clamped horizontal neighbour difference: out = in(x + 1) - in(x - 1).
struct Gradient {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a3";
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        // Two extra samples hold the neighbours left and right of the band, so line[0] is column
        // x0 - 1 and column x sits at line[x - x0 + 1].
        float* line = scratch(static_cast<std::size_t>(band.x1 - band.x0 + 2));
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                fetchRow(in, y, c, band.x0 - 1, band.x1 + 1, Edge::Clamped, line);
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = line[x - band.x0 + 2] - line[x - band.x0];
            }
    }
};

inline const Qir::Compute::ProgramSource& source(const char* id)
{
    // Tests launch from several threads at once.
    static std::mutex mutex;
    // Held by pointer so that references already returned stay valid when the vector grows.
    static std::vector<std::unique_ptr<Qir::Compute::ProgramSource>> all;
    // Covers search and insertion together; otherwise two threads could both miss an id and add it
    // twice.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& s : all)
        if (s->identifier() == id)
            return *s;
    all.push_back(std::make_unique<Qir::Compute::ProgramSource>(nullptr, 0, 0, id));
    return *all.back();
}

inline Qir::Image::Image cpuImage(int x0, int y0, int x1, int y1, int comps, int type = Qir::Pixel::eFloat32)
{
    return Qir::Image::Image(Qir::Image::Info(x0, y0, x1, y1, comps, type), *QirLibrary::GetCurrentCPUContext());
}

// Sample (x, y, c) of a float image, by address.
using TessimTest::at;

// Fills with a pattern that differs per position and component.
inline void fillPattern(const Qir::Image::Image& im, float scale = 1.f)
{
    // Position (1, 2) in component 1 gives 38 % 29 = 9 before scaling. Negative coordinates can
    // give negative values, as % keeps the sign.
    const auto& b = im.box();
    for (int c = 0; c < im.components(); ++c)
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x)
                at(im, x, y, c) = scale * static_cast<float>((x * 7 + y * 13 + c * 5) % 29);
}

// Order is component, then row, then column, starting at the box's lower corner.
inline std::vector<float> samples(const Qir::Image::Image& im)
{
    std::vector<float> v;
    const auto& b = im.box();
    for (int c = 0; c < im.components(); ++c)
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x)
                v.push_back(at(im, x, y, c));
    return v;
}

} // namespace qirtest

QIR_CPU_KERNEL(qirtest::Affine, qirtest::Affine::id, Qir::Cpu::Combos::same(2));
QIR_CPU_KERNEL(qirtest::Sum, qirtest::Sum::id, Qir::Cpu::Combos::same(1));
QIR_CPU_KERNEL(qirtest::Gradient, qirtest::Gradient::id, Qir::Cpu::Combos::same(2));
