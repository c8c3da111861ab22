/*
 * Holds a frame rate as a pair of 64-bit counts and declares the conversions that carry frame
 * numbers and positions from one rate to another. A rate can come from a pair, a whole number with
 * an NTSC flag, a preset, a decimal or text, and ends up in the same two private fields. A
 * default-made object holds 0/0, so a caller should check isValid() before dividing by the
 * denominator.
 */
#pragma once

#include <cstdint>
#include <string>

namespace Quennel {
namespace Base {

// A frame rate as an exact, unreduced fraction; denominator 0 is invalid.
class TimeBase {
public:
    // These are preset numbers, not rates: Rate25 is 1. A plain int does not convert to the
    // enumeration, so TimeBase(1) picks the float constructor instead of this preset.
    enum Rate {
        Rate24 = 0,
        Rate25 = 1,
        Rate30 = 2,
        Rate50 = 3,
        Rate60 = 4,
        Rate23_976 = 5,
        Rate29_97 = 6,
        Rate59_94 = 7,
    };

    TimeBase() = default;
    // The 64-bit overloads can stand beside the long long ones only where std::uint64_t is
    // unsigned long, as on 64-bit Linux. There the two are distinct types, and without both sets a
    // long long argument would be ambiguous.
    TimeBase(std::uint64_t numerator, std::uint64_t denominator);
    TimeBase(std::int64_t numerator, std::int64_t denominator);
    TimeBase(unsigned long long numerator, unsigned long long denominator);
    TimeBase(long long numerator, long long denominator);
    TimeBase(std::uint32_t numerator, std::uint32_t denominator);
    TimeBase(std::uint32_t numerator, std::int32_t denominator);
    TimeBase(std::int32_t numerator, std::int32_t denominator);
    // A whole rate; with ntsc, n*1000/1001. A rate of 0 is invalid (0/0).
    TimeBase(std::uint64_t rate, bool ntsc);
    TimeBase(std::int64_t rate, bool ntsc);
    TimeBase(unsigned long long rate, bool ntsc);
    TimeBase(long long rate, bool ntsc);
    TimeBase(std::uint32_t rate, bool ntsc);
    TimeBase(std::int32_t rate, bool ntsc);
    explicit TimeBase(Rate rate);
    // A decimal rate, snapped to the NTSC fractions or to hundredths.
    explicit TimeBase(float rate);
    // "30000/1001", "29.97", "25".
    explicit TimeBase(const std::string& text);

    void set(std::uint64_t numerator, std::uint64_t denominator);
    void setRate(std::uint64_t rate, bool ntsc);
    void setRate(float rate);
    void get(std::uint64_t& numerator, std::uint64_t& denominator) const;
    void get(std::uint32_t& numerator, std::uint32_t& denominator) const;
    std::uint64_t numerator() const { return numerator_; }
    std::uint64_t denominator() const { return denominator_; }

    float rate() const;
    std::int32_t roundedRate() const;
    // Looks at the denominator alone: 0/1 counts as valid, 24/0 does not.
    bool isValid() const { return denominator_ != 0; }
    bool isNTSC() const;
    bool isDropFrame() const;

    bool operator==(const TimeBase& other) const;
    bool operator!=(const TimeBase& other) const { return !(*this == other); }

    std::string toString() const;
    std::string toFraction() const;

    std::int64_t convertFrame(std::int64_t frame, const TimeBase& target) const;
    static std::int64_t convertFrame(std::int64_t frame, const TimeBase& source, const TimeBase& target);
    double convertTime(double position, const TimeBase& target) const;
    // With the 3:2 cadence between 24 and 30 frames per second.
    static std::int64_t convertFramePulldown(std::int64_t frame, const TimeBase& source, const TimeBase& target);

private:
    std::uint64_t numerator_ = 0;
    std::uint64_t denominator_ = 0;
};

} // namespace Base
} // namespace Quennel
