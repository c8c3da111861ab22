#pragma once

#include "Base/qnAny.h"

namespace Quennel {
namespace Base {
namespace Testing {

// A holder that owns a copy of value.
template <class T> Any holding(const T& value)
{
    Any a;
    a.set(value);
    return a;
}

} // namespace Testing
} // namespace Base
} // namespace Quennel
