// Point kernels the launch machinery is measured with: copy and product.

#include "Qir/CpuKernel.h"

namespace {

using namespace Qir::Cpu;

// Input and output share one component count from 1 to 4, and each component is mapped on its own.
struct Copy {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        pointMap<1>(b, band, [](float v) { return v; });
    }
};
QIR_CPU_KERNEL(Copy, "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1", Combos::same(2));

// Multiplies two inputs sample by sample; the third image in same(3) is the output, so all three
// have equal component counts.
struct Multiply {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        pointMap<2>(b, band, [](float a, float c) { return a * c; });
    }
};
QIR_CPU_KERNEL(Multiply, "6d4cf458f3982f3294db16e85a6ae87d28d026b0823add9bda7446a7e424d577", Combos::same(3));

} // namespace
