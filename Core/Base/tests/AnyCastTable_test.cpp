/*
 * Checks the built-in conversions between value types at two levels. The table test fetches each
 * cast from the registry and runs it on plain variables, so a wrong result points at the cast and
 * not at the holder. A second test counts the registered pairs, which catches additions as well as
 * losses. The last one goes through holder assignment, where a missing cast has to surface as an
 * exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "Base/qnAny.h"
#include "Base/qnAnyTypeManagement.h"
#include "Base/qnTimeBase.h"

using namespace Quennel::Base;

namespace {

// TimeBase is compared by its two parts and not by its ratio, so a result of 25/2 would not pass
// where 1250/100 is expected.
template <class T> bool sameValue(const T& a, const T& b)
{
    if constexpr (std::is_same<T, TimeBase>::value)
        return a.numerator() == b.numerator() && a.denominator() == b.denominator();
    else if constexpr (std::is_same<T, std::string>::value)
        return a == b;
    else
        return std::memcmp(&a, &b, sizeof(T)) == 0; // bit-exact: tells -0.0 and NaN apart
}

template <class T> std::string show(const T& v)
{
    if constexpr (std::is_same<T, TimeBase>::value)
        return v.toFraction();
    else if constexpr (std::is_same<T, std::string>::value)
        return v;
    else if constexpr (std::is_floating_point<T>::value) {
        // The 17 digits are enough to tell two neighbouring doubles apart, so a failure message
        // does not show the same text for both values.
        std::ostringstream out;
        out.precision(17);
        out << v;
        return out.str();
    } else
        return std::to_string(v);
}

// Returns null both when the source type has no casts at all and when it has some but none to the
// target. The outer lookup takes an identity, the inner table is keyed by its id.
const AnyCast* registeredCast(const std::type_info& from, const std::type_info& to)
{
    const auto* table = Impl::AnyTypeRegistry::findCastsFrom(typeIdentity(from));
    if (!table)
        return nullptr;
    auto it = table->find(typeIdentity(to).id());
    return it == table->end() ? nullptr : it->second;
}

// Holds the check as a closure, so that rows with different source and target types fit in one
// vector.
struct CastCase {
    std::string label;
    std::function<std::string()> failure; // empty when the cast gives the expected value
};

// The start value is what the target holds before the cast. Where the expected value equals a
// default one, the row passes a different start, such as 5 for NaN to int with 0 expected; a cast
// that wrote nothing would then be noticed.
template <class From, class To> CastCase row(const char* label, From from, To expected, To start = To())
{
    // Captures by value because the closure runs after row has returned. For the char* rows this
    // copies only the pointer, so the arrays they point to must outlive the loop over the cases.
    return {label, [=]() -> std::string {
                const AnyCast* cast = registeredCast(typeid(From), typeid(To));
                if (!cast)
                    return "no cast registered";
                To result = start;
                cast->cast(&from, &result);
                return sameValue(result, expected) ? std::string() : "got " + show(result) + ", want " + show(expected);
            }};
}

} // namespace

TEST(BuiltinCasts, ConversionTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const TimeBase ntsc30(30000u, 1001u), third(1u, 3u), invalid(24u, 0u);
    char abc[] = "abc";
    char none[] = "";
    // Integers wrap to the target width: 300 becomes 300 - 256 = 44. Floating values truncate
    // towards zero and are held to the target's range, so 1e9 gives 255 as unsigned char and -1.0
    // gives 0 as unsigned int, while NaN gives 0. A TimeBase of 30000/1001, about 29.97, gives 30
    // rather than 29, and 1/3 gives false although 0.5 as a double gives true. A zero denominator
    // gives zero for float, int and bool. In the other direction 59.94 is recognised as
    // 60000/1001, whereas 12.5 becomes 1250/100, unreduced.
    const std::vector<CastCase> cases = {
        row<int, unsigned char>("int 300 -> uchar", 300, 44),
        row<int, unsigned int>("int -1 -> uint", -1, 4294967295u),
        row<unsigned int, int>("uint max -> int", 4294967295u, -1),
        row<unsigned char, signed char>("uchar 200 -> schar", 200, -56),
        row<char, unsigned short>("char -1 -> ushort", -1, 65535),
        row<short, unsigned long long>("short -2 -> ull", -2, 18446744073709551614ull),
        row<long, int>("long 2^32+5 -> int", 4294967301L, 5),
        row<unsigned long, long long>("ulong max -> ll", 18446744073709551615ul, -1ll),
        row<int, int>("int same", 123, 123),
        row<float, int>("float 2.9 -> int", 2.9f, 2),
        row<float, int>("float -2.9 -> int", -2.9f, -2),
        row<double, unsigned long long>("double 1e19 -> ull", 1.0e19, 10000000000000000000ull),
        row<double, bool>("double 0.5 -> bool", 0.5, true),
        row<double, bool>("double 0 -> bool", 0.0, false, true),
        row<double, bool>("double -0 -> bool", -0.0, false, true),
        row<float, bool>("float NaN -> bool", nan, true),
        row<int, bool>("int -7 -> bool", -7, true),
        row<bool, double>("true -> double", true, 1.0),
        row<bool, signed char>("true -> schar", true, 1),
        row<long long, double>("ll 2^53+1 -> double", 9007199254740993ll, 9007199254740992.0),
        row<unsigned long long, float>("ull max -> float", 18446744073709551615ull, 18446744073709551616.0f),
        row<double, float>("double 1e300 -> float", 1.0e300, inf),
        row<float, double>("float 0.1 -> double", 0.1f, static_cast<double>(0.1f)),
        row<double, int>("double NaN -> int", std::nan(""), 0, 5),
        row<double, unsigned char>("double 1e9 -> uchar", 1.0e9, 255),
        row<double, int>("double -1e10 -> int", -1.0e10, std::numeric_limits<int>::min()),
        row<float, unsigned int>("float -1 -> uint", -1.0f, 0u, 9u),
        row<TimeBase, int>("30000/1001 -> int", ntsc30, 30),
        row<TimeBase, unsigned int>("30000/1001 -> uint", ntsc30, 30u),
        row<TimeBase, bool>("30000/1001 -> bool", ntsc30, true),
        row<TimeBase, float>("30000/1001 -> float", ntsc30, 29.97003f),
        row<TimeBase, double>("30000/1001 -> double", ntsc30, 29.970029830932617),
        row<TimeBase, bool>("1/3 -> bool", third, false, true),
        row<TimeBase, int>("1/3 -> int", third, 0, 7),
        row<TimeBase, float>("24/0 -> float", invalid, 0.0f, 1.0f),
        row<TimeBase, int>("24/0 -> int", invalid, 0, 7),
        row<TimeBase, bool>("24/0 -> bool", invalid, false, true),
        row<int, TimeBase>("int 25 -> timebase", 25, TimeBase(25u, 1u)),
        row<int, TimeBase>("int -1 -> timebase", -1, TimeBase(4294967295u, 1u)),
        row<unsigned int, TimeBase>("uint 0 -> timebase", 0u, TimeBase(0u, 1u)),
        row<float, TimeBase>("float 23.976 -> timebase", 23.976f, TimeBase(24000u, 1001u)),
        row<double, TimeBase>("double 59.94 -> timebase", 59.94, TimeBase(60000u, 1001u)),
        row<double, TimeBase>("double 12.5 -> timebase", 12.5, TimeBase(1250u, 100u)),
        row<char*, std::string>("C string abc", abc, std::string("abc"), std::string("old")),
        row<char*, std::string>("empty C string", none, std::string(), std::string("old")),
        row<char*, std::string>("null C string", static_cast<char*>(nullptr), std::string(), std::string("old")),
    };
    // Each row is reported under its label, and a failing row does not stop the ones after it.
    for (const CastCase& c : cases) {
        const std::string failure = c.failure();
        EXPECT_TRUE(failure.empty()) << c.label << ": " << failure;
    }
}

TEST(BuiltinCasts, ExactlyTheListedPairsAreRegistered)
{
    // Only casts from these sources are counted, so a new source type has to be added here to be
    // covered.
    const std::type_info* sources[] = {&typeid(bool),          &typeid(char),       &typeid(unsigned char),
                                       &typeid(signed char),   &typeid(short),      &typeid(unsigned short),
                                       &typeid(int),           &typeid(unsigned),   &typeid(long),
                                       &typeid(unsigned long), &typeid(long long),  &typeid(unsigned long long),
                                       &typeid(float),         &typeid(double),     &typeid(TimeBase),
                                       &typeid(char*),         &typeid(std::string)};
    std::size_t total = 0;
    for (const std::type_info* from : sources)
        if (const auto* table = Impl::AnyTypeRegistry::findCastsFrom(typeIdentity(*from)))
            total += table->size();
    // The total agrees with 14 arithmetic types cast to each other and themselves (14 * 14 = 196),
    // five casts from TimeBase, four to it, and one from char* to std::string. Replacing a cast
    // for an existing pair leaves it unchanged.
    EXPECT_EQ(total, 206u);
    EXPECT_EQ(registeredCast(typeid(TimeBase), typeid(TimeBase)), nullptr);
    EXPECT_EQ(registeredCast(typeid(int), typeid(std::string)), nullptr);
    EXPECT_EQ(registeredCast(typeid(TimeBase), typeid(long long)), nullptr);
    EXPECT_EQ(registeredCast(typeid(short), typeid(TimeBase)), nullptr);
}

TEST(BuiltinCasts, HolderAssignmentUsesThemOrRefuses)
{
    Any floating;
    floating.set(1.5f);
    Any seven;
    seven.set(7);
    // The holder keeps its float type and the int 7 is converted into it.
    floating = seven;
    EXPECT_EQ(floating.ref<float>(), 7.0f);

    Any text;
    text.set(std::string("s"));
    EXPECT_THROW(text = seven, AnyCastException);
    // A refused assignment must leave the old value in place.
    EXPECT_EQ(text.ref<std::string>(), "s");

    Any wide;
    wide.set(1LL);
    Any rate;
    rate.set(TimeBase(25u, 1u));
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it must
    // carry the readable names of both types, source first.
    try {
        wide = rate;
        ADD_FAILURE() << "no exception";
    } catch (const AnyCastException& e) {
        EXPECT_EQ(e.userMessage(), "Don't know how to cast dictionary entry from type 'Quennel::Base::TimeBase' to "
                                   "type 'long long'.");
    }
}
