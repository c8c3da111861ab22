#pragma once

#include "Base/qnException.h"

namespace Quennel {
namespace Base {

class AnyException : public Exception {};

// A value was needed and the holder is empty.
class AnyNullException : public AnyException {
public:
    AnyNullException();
};

// No value type is registered for a native type ("Type").
class AnyUnknownTypeException : public AnyException {
public:
    AnyUnknownTypeException();
};

// ref<T>() on a holder of another type ("FromType", "ToType").
class AnyDereferenceException : public AnyException {
public:
    AnyDereferenceException();
};

// No conversion is registered for a pair of types ("FromType", "ToType").
class AnyCastException : public AnyException {
public:
    AnyCastException();
};

} // namespace Base
} // namespace Quennel
