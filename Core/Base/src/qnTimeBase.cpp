/*
 * Represents a frame rate as a fraction and converts frame numbers and positions between rates.
 * Integer inputs are stored as given, while float rates and text without a slash go through snap,
 * which picks a whole rate, an exact NTSC fraction or hundredths. Comparisons and classification
 * work on the float rate with a tolerance, but convertFrame uses the stored integers so that long
 * frame counts stay exact. A zero denominator marks the invalid time base, which has rate 0 and
 * makes the conversions hand back their input.
 */
#include "Base/qnTimeBase.h"

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>

namespace Quennel {
namespace Base {

namespace {

constexpr float kEpsilon = 0.0001f;
// Wide enough to accept rates rounded to two decimals, such as 23.98 or 29.97, yet narrower than
// the gap of about 0.024 between 24 and 24000/1001.
constexpr float kNTSCTolerance = 0.011f;
constexpr float kNTSC24 = static_cast<float>(24000.0 / 1001.0);
constexpr float kNTSC30 = static_cast<float>(30000.0 / 1001.0);
constexpr float kNTSC60 = static_cast<float>(60000.0 / 1001.0);

// Half away from zero, through double precision. Saturates instead of
// overflowing, and NaN gives 0.
std::int64_t roundHalfAway(double x)
{
    if (std::isnan(x))
        return 0;
    double r = x < 0 ? -std::trunc(-x + 0.5) : std::trunc(x + 0.5);
    // As a double this literal is 2^63, the first value too large for the cast, hence >= here.
    // Infinities saturate by the same tests.
    if (r >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Saturates a second time, to 32 bits, because a plain cast from the 64-bit result would drop the
// high bits.
std::int32_t roundRate(float x)
{
    std::int64_t r = roundHalfAway(static_cast<double>(x));
    if (r > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (r < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// The bound itself does not count as near, and a NaN on either side gives false.
bool near(float a, float b, float tolerance) { return std::fabs(a - b) < tolerance; }

bool nearNTSC(float r)
{
    return near(r, kNTSC24, kNTSCTolerance) || near(r, kNTSC30, kNTSCTolerance) || near(r, kNTSC60, kNTSCTolerance);
}

// Turns a float rate into a fraction, with the tests in order of preference. 25.0 gives 25/1,
// 23.98 gives 24000/1001 and 12.5 gives 1250/100; the fraction is not reduced.
void snap(float x, std::uint64_t& numerator, std::uint64_t& denominator)
{
    if (!std::isfinite(x)) {
        // No rate to speak of: the invalid time base.
        numerator = 0;
        denominator = 0;
    } else if (std::fabs(x) < kEpsilon) {
        numerator = 0;
        // Zero becomes 0/1, which is distinct from the 0/0 of the invalid time base.
        denominator = 1;
    } else if (std::fabs(static_cast<float>(roundRate(x)) - x) < kEpsilon) {
        numerator = static_cast<std::uint64_t>(roundHalfAway(static_cast<double>(x)));
        denominator = 1;
    } else if (near(x, kNTSC24, kNTSCTolerance)) {
        numerator = 24000;
        denominator = 1001;
    } else if (near(x, kNTSC30, kNTSCTolerance)) {
        numerator = 30000;
        denominator = 1001;
    } else if (near(x, kNTSC60, kNTSCTolerance)) {
        numerator = 60000;
        denominator = 1001;
    } else {
        numerator = static_cast<std::uint64_t>(roundHalfAway(100.0 * static_cast<double>(x)));
        denominator = 100;
    }
}

} // namespace

TimeBase::TimeBase(std::uint64_t numerator, std::uint64_t denominator)
    : numerator_(numerator), denominator_(denominator)
{}
TimeBase::TimeBase(std::int64_t numerator, std::int64_t denominator)
    : TimeBase(static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(denominator))
{}
// Where std::uint64_t is unsigned long, as on 64-bit Linux, long long is a separate type and these
// overloads keep calls with it unambiguous. Where the two are the same type, the definitions would
// collide.
TimeBase::TimeBase(unsigned long long numerator, unsigned long long denominator)
    : TimeBase(static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(denominator))
{}
TimeBase::TimeBase(long long numerator, long long denominator)
    : TimeBase(static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(denominator))
{}
TimeBase::TimeBase(std::uint32_t numerator, std::uint32_t denominator)
    : TimeBase(static_cast<std::uint64_t>(numerator), static_cast<std::uint64_t>(denominator))
{}
// The signed denominator is widened to 64 bits before it becomes unsigned, so it converts just as
// in the all-signed overloads.
TimeBase::TimeBase(std::uint32_t numerator, std::int32_t denominator)
    : TimeBase(static_cast<std::uint64_t>(numerator),
               static_cast<std::uint64_t>(static_cast<std::int64_t>(denominator)))
{}
TimeBase::TimeBase(std::int32_t numerator, std::int32_t denominator)
    : TimeBase(static_cast<std::int64_t>(numerator), static_cast<std::int64_t>(denominator))
{}

TimeBase::TimeBase(std::uint64_t rate, bool ntsc) { setRate(rate, ntsc); }
TimeBase::TimeBase(std::int64_t rate, bool ntsc) : TimeBase(static_cast<std::uint64_t>(rate), ntsc) {}
TimeBase::TimeBase(unsigned long long rate, bool ntsc) : TimeBase(static_cast<std::uint64_t>(rate), ntsc) {}
TimeBase::TimeBase(long long rate, bool ntsc) : TimeBase(static_cast<std::uint64_t>(rate), ntsc) {}
TimeBase::TimeBase(std::uint32_t rate, bool ntsc) : TimeBase(static_cast<std::uint64_t>(rate), ntsc) {}
TimeBase::TimeBase(std::int32_t rate, bool ntsc)
    : TimeBase(static_cast<std::uint64_t>(static_cast<std::int64_t>(rate)), ntsc)
{}

// Whole rates pass through snap and come out over 1. The NTSC rates are set as fractions directly
// and do not depend on its tolerance.
TimeBase::TimeBase(Rate rate)
{
    switch (rate) {
    case Rate24:
        setRate(24.0f);
        break;
    case Rate25:
        setRate(25.0f);
        break;
    case Rate30:
        setRate(30.0f);
        break;
    case Rate50:
        setRate(50.0f);
        break;
    case Rate60:
        setRate(60.0f);
        break;
    case Rate23_976:
        set(24000, 1001);
        break;
    case Rate29_97:
        set(30000, 1001);
        break;
    case Rate59_94:
        set(60000, 1001);
        break;
    default:
        break; // an unknown rate leaves the invalid time base
    }
}

TimeBase::TimeBase(float rate) { setRate(rate); }

// Accepts a fraction such as "30000/1001" or a decimal such as "29.97", which snaps to the same
// fraction. Text without a number gives 0/1 when it has no slash and 0/0 when it has one.
TimeBase::TimeBase(const std::string& text)
{
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        setRate(static_cast<float>(std::strtod(text.c_str(), nullptr)));
    } else {
        std::int64_t n = std::atoi(text.substr(0, slash).c_str());
        std::int64_t d = std::atoi(text.substr(slash + 1).c_str());
        set(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(d));
    }
}

void TimeBase::set(std::uint64_t numerator, std::uint64_t denominator)
{
    numerator_ = numerator;
    denominator_ = denominator;
}

// Here rate is the nominal whole number: 30 with ntsc gives 30000/1001, without it 30/1. Zero
// gives the invalid time base.
void TimeBase::setRate(std::uint64_t rate, bool ntsc)
{
    if (rate == 0)
        set(0, 0);
    else if (ntsc)
        set(rate * 1000, 1001);
    else
        set(rate, 1);
}

void TimeBase::setRate(float rate) { snap(rate, numerator_, denominator_); }

void TimeBase::get(std::uint64_t& numerator, std::uint64_t& denominator) const
{
    numerator = numerator_;
    denominator = denominator_;
}

void TimeBase::get(std::uint32_t& numerator, std::uint32_t& denominator) const
{
    // Only the low 32 bits of each part are kept, so parts above 4294967295 need the 64-bit
    // overload.
    numerator = static_cast<std::uint32_t>(numerator_);
    denominator = static_cast<std::uint32_t>(denominator_);
}

float TimeBase::rate() const
{
    if (denominator_ == 0)
        return 0.0f;
    return static_cast<float>(numerator_) / static_cast<float>(denominator_);
}

std::int32_t TimeBase::roundedRate() const { return denominator_ == 0 ? 0 : roundRate(rate()); }

bool TimeBase::isNTSC() const { return nearNTSC(rate()); }

// Covers the NTSC rates near 30 and 60; 24000/1001 is NTSC but not drop-frame.
bool TimeBase::isDropFrame() const
{
    float r = rate();
    return near(r, kNTSC30, kNTSCTolerance) || near(r, kNTSC60, kNTSCTolerance);
}

// Compares rates, not fractions, so 24/1 equals 48/2. Because of the tolerance, two bases that
// both equal a third need not equal each other.
bool TimeBase::operator==(const TimeBase& other) const
{
    if (isValid() != other.isValid())
        return false;
    return near(rate(), other.rate(), kEpsilon);
}

std::string TimeBase::toString() const
{
    if (denominator_ == 0)
        return "Invalid";
    float r = rate();
    std::int32_t whole = roundRate(r);
    // A denominator of 1001 keeps its decimals even for a whole rate: 24024/1001 gives "24.00",
    // while 24/1 gives "24". 30000/1001 gives "29.97".
    if (denominator_ != 1001 && !nearNTSC(r) && std::fabs(static_cast<float>(whole) - r) <= kEpsilon)
        return std::to_string(whole);
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << r;
    return out.str();
}

std::string TimeBase::toFraction() const { return std::to_string(numerator_) + "/" + std::to_string(denominator_); }

std::int64_t TimeBase::convertFrame(std::int64_t frame, const TimeBase& target) const
{
    return convertFrame(frame, *this, target);
}

std::int64_t TimeBase::convertFrame(std::int64_t frame, const TimeBase& source, const TimeBase& target)
{
    if (!source.numerator_ || !source.denominator_ || !target.numerator_ || !target.denominator_)
        return frame;
    // Equal rates return early, so differently written fractions of one rate cannot shift a frame.
    if (near(source.rate(), target.rate(), kEpsilon))
        return frame;
    // Two's-complement products: out-of-range inputs wrap instead of being undefined.
    const std::int64_t num =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(frame) * target.numerator_ * source.denominator_);
    // The result is frame * target rate / source rate, kept as one integer division. Frame 100
    // from 24/1 to 25/1 is 2500 / 24, which gives 104.
    const std::int64_t den = static_cast<std::int64_t>(source.numerator_ * target.denominator_);
    if (den <= 0)
        return frame; // beyond the supported range; never divide by zero
    // Nearest integer, an exact half going to the lower one.
    std::int64_t q = num / den;
    std::int64_t r = num % den;
    // Division truncates towards zero, so a negative frame leaves a negative remainder. This makes
    // it a floor division: -2500 / 24 goes from -104 rest -4 to -105 rest 20, and the rounding
    // below returns it to -104.
    if (r < 0) {
        r += den;
        --q;
    }
    if (2 * r > den)
        ++q;
    return q;
}

// Applies the same ratio as convertFrame but keeps the fraction. A target rate of zero gives 0
// here, where convertFrame returns its input.
double TimeBase::convertTime(double position, const TimeBase& target) const
{
    if (!denominator_ || !target.denominator_ || !numerator_)
        return position;
    const double scaled = position * static_cast<double>(target.numerator_) * static_cast<double>(denominator_);
    return scaled / static_cast<double>(numerator_ * target.denominator_);
}

// Maps 4 frames at 24 to 5 at 30 in a fixed pattern, and back. Rates are rounded first, so
// 24000/1001 counts as 24 and 30000/1001 as 30; other pairs use convertFrame.
std::int64_t TimeBase::convertFramePulldown(std::int64_t frame, const TimeBase& source, const TimeBase& target)
{
    static const std::int64_t up[4] = {0, 1, 3, 4};
    static const std::int64_t down[5] = {0, 1, 1, 2, 3};
    const std::int32_t from = source.roundedRate();
    const std::int32_t to = target.roundedRate();
    // Floor division keeps the cadence regular for negative frames too.
    auto split = [](std::int64_t f, std::int64_t n, std::int64_t& q, std::int64_t& m) {
        q = f / n;
        m = f % n;
        if (m < 0) {
            m += n;
            --q;
        }
    };
    std::int64_t q = 0, m = 0;
    if (from == 24 && to == 30) {
        split(frame, 4, q, m);
        // Frame 6 splits into group 1, place 2 and gives 5 + 3 = 8. Place 2 of each group of five
        // is never produced.
        return 5 * q + up[m];
    }
    if (from == 30 && to == 24) {
        split(frame, 5, q, m);
        // Places 1 and 2 share a frame: 6 and 7 both give 5. Frame 8 gives 4 + 2 = 6, undoing the
        // example above, and each frame converted up comes back unchanged.
        return 4 * q + down[m];
    }
    return convertFrame(frame, source, target);
}

} // namespace Base
} // namespace Quennel
