#pragma once

namespace Quennel {
namespace Base {
namespace Impl {

// The 206 built-in conversions, in their fixed order.
void registerBuiltinCasts();

} // namespace Impl
} // namespace Base
} // namespace Quennel
