// Registrars of the bundle's kernels, in the dispatchers' order. Kernels of
// later operation groups add their registrars here or in their own files.

#include "PluginBase/qirKernelRegistration.h"

namespace Quennel {
namespace Research {
namespace {

using Qir::Cpu::Combos;

QN_BUNDLE_KERNEL(copy, 100, "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1", Combos::same(2));
// The masked copy hands each of its names over with four records.
QN_BUNDLE_KERNEL(maskedCopy, 170, "78f37280d9f335d245027aad93bedc17bcd0ea6bf0f857d71cc67b396a7573ea",
                 Combos::expand({"Nf", "1f", "Nf"}), 4);
QN_BUNDLE_KERNEL(multiply, 520, "6d4cf458f3982f3294db16e85a6ae87d28d026b0823add9bda7446a7e424d577", Combos::same(3));

} // namespace

// Referenced by the dispatchers so that the linker keeps this table.
void linkBundleKernelTable() {}

} // namespace Research
} // namespace Quennel
