#include "Base/qnRefCounter.h"

namespace Quennel {
namespace Base {

RefCounter::~RefCounter() = default;

void RefCounter::destroy() { delete this; }

} // namespace Base
} // namespace Quennel
