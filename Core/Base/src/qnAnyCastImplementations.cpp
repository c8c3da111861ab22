/*
 * Builds the built-in conversions between numbers, TimeBase and text, and hands them to the type
 * registry. Each one is an object without state that reads its source and writes its target
 * through untyped pointers, relying on the registry to have picked it by the two type identities.
 * Numbers convert by static_cast, except that floating values going to an integer are clamped
 * first.
 */
#include "qnAnyCastImplementations.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "Base/qnAnyTypeManagement.h"
#include "Base/qnTimeBase.h"

namespace Quennel {
namespace Base {
namespace Impl {

namespace {

template <class... T> struct TypeList {};

// Floating values outside an integer target's range (and NaN) would be
// undefined behaviour: they saturate instead, NaN giving 0.
template <class To, class From> To floatingToInteger(From value)
{
    // NaN compares false with both bounds below and would otherwise reach the static_cast.
    if (std::isnan(value))
        return To(0);
    // Truncating before the range test lets -0.9 become 0 for an unsigned target and 127.9 become
    // 127 for signed char.
    const From truncated = std::trunc(value);
    // A power of two is exact in floating point, while the largest integer may not be: for int the
    // limit is 2147483648, whereas 2147483647 as a float would round up to it. The sign bit is not
    // part of digits, so signed char has 7 and a limit of 128.
    const From upperExclusive = std::ldexp(From(1), std::numeric_limits<To>::digits);
    const From lower = std::is_signed<To>::value ? -upperExclusive : From(0);
    if (truncated < lower)
        return std::numeric_limits<To>::min();
    if (truncated >= upperExclusive)
        return std::numeric_limits<To>::max();
    return static_cast<To>(truncated);
}

template <class To, class From> To convert(const From& value)
{
    // bool stays with static_cast, where nonzero means true: 0.5 gives true, though truncation
    // would make it 0. Integers narrow without clamping, so 300 becomes 44 as an unsigned char.
    if constexpr (std::is_floating_point<From>::value && std::is_integral<To>::value && !std::is_same<To, bool>::value)
        return floatingToInteger<To>(value);
    else
        return static_cast<To>(value);
}

// The last branch serves double and goes through the float rate, so the result has no more than
// float precision.
template <class To> To convertTimeBase(const TimeBase& value)
{
    if constexpr (std::is_same<To, bool>::value)
        return value.roundedRate() != 0;
    else if constexpr (std::is_same<To, int>::value)
        return value.roundedRate();
    else if constexpr (std::is_same<To, unsigned int>::value)
        return static_cast<unsigned int>(value.roundedRate());
    else if constexpr (std::is_same<To, float>::value)
        return value.rate();
    else
        return static_cast<double>(value.rate());
}

template <class From, class To> class GenericAnyCast : public AnyCast {
public:
    GenericAnyCast() : AnyCast(typeid(From), typeid(To)) {}
    // Both pointers must refer to live objects of exactly From and To, as nothing is checked here.
    void cast(const void* source, void* target) const override
    {
        const From& value = *static_cast<const From*>(source);
        To& result = *static_cast<To*>(target);
        // Branches not taken are discarded at compile time, so a TimeBase never meets the
        // static_cast in convert(). A null char* becomes an empty string.
        if constexpr (std::is_same<From, TimeBase>::value)
            result = convertTimeBase<To>(value);
        else if constexpr (std::is_same<From, char*>::value)
            result = value ? value : "";
        else
            result = convert<To>(value);
    }
};

template <class T> class IntegralToTimeBaseCast : public AnyCast {
public:
    IntegralToTimeBaseCast() : AnyCast(typeid(T), typeid(TimeBase)) {}
    void cast(const void* source, void* target) const override
    {
        // The 32-bit pattern as an unsigned rate: -1 gives 4294967295/1.
        const auto pattern = static_cast<std::uint32_t>(*static_cast<const T*>(source));
        static_cast<TimeBase*>(target)->set(pattern, 1);
    }
};

template <class T> class FloatToTimeBaseCast : public AnyCast {
public:
    FloatToTimeBaseCast() : AnyCast(typeid(T), typeid(TimeBase)) {}
    void cast(const void* source, void* target) const override
    {
        // A double is narrowed to float before setRate() sees it.
        static_cast<TimeBase*>(target)->setRate(static_cast<float>(*static_cast<const T*>(source)));
    }
};

template <class Cast> void add() { AnyTypeRegistry::registerCast(std::unique_ptr<AnyCast>(new Cast())); }

using FromOrder = TypeList<bool, char, unsigned char, signed char, short, unsigned short, int, unsigned int, long,
                           unsigned long, long long, unsigned long long, float, double>;
using ToOrder = TypeList<bool, float, double, char, unsigned char, signed char, int, unsigned int, short,
                         unsigned short, long, unsigned long, long long, unsigned long long>;

// The comma fold runs from left to right, so casts are registered in the order of the list.
template <class From, class... To> void addFrom(TypeList<To...>) { (add<GenericAnyCast<From, To>>(), ...); }

template <class... From> void addMatrix(TypeList<From...>) { (addFrom<From>(ToOrder{}), ...); }

} // namespace

void registerBuiltinCasts()
{
    // Fourteen sources by fourteen targets give 196 casts, pairs of the same type included. The 5
    // from TimeBase, 4 to TimeBase and 1 from char* below bring the total to 206.
    addMatrix(FromOrder{});
    addFrom<TimeBase>(TypeList<bool, int, unsigned int, float, double>{});
    add<IntegralToTimeBaseCast<int>>();
    add<IntegralToTimeBaseCast<unsigned int>>();
    add<FloatToTimeBaseCast<float>>();
    add<FloatToTimeBaseCast<double>>();
    add<GenericAnyCast<char*, std::string>>();
}

} // namespace Impl
} // namespace Base
} // namespace Quennel
