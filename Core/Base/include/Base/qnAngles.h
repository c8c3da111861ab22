#pragma once

// Pi and the degree/radian factors, once for the whole suite. Header only: a user that
// links nothing of Quennel::Base can still take it through Quennel::Angles.
//
// The float values are the doubles rounded once, which is the same float as the literals
// 3.1415927f, 6.2831855f, 1.5707964f, 0.017453292f and 57.29578f the code used before, so a
// switch to these names leaves every result bit for bit as it was.

namespace Quennel {
namespace Base {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kHalfPi = kPi / 2.0;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

constexpr float kPiF = static_cast<float>(kPi);
constexpr float kTwoPiF = static_cast<float>(kTwoPi);
constexpr float kHalfPiF = static_cast<float>(kHalfPi);
constexpr float kDegToRadF = static_cast<float>(kDegToRad);
constexpr float kRadToDegF = static_cast<float>(kRadToDeg);

} // namespace Base
} // namespace Quennel
