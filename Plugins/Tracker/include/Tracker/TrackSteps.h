// Small pieces of the per-frame track step that need no operator.
#pragma once

#include <string>

namespace Norv {
namespace Image {

// Levels of a pattern pyramid: the sizes reached by halving both sides
// (integer division) while both stay at least 10, the full size counted;
// 1 when a side is below 10 already (40 x 40: 3, 21 x 21: 2, 19 x 19: 1).
int patternLevelCount(int width, int height);

// The text shown beside a track after a match: "e=" and the error with three
// significant digits, without a leading zero (0.0123: "e=.0123").
std::string matchErrorText(double error);

// The warp parameter count of a warp type (0 t, 1 rt, 2 st, 3 srt, 4 a); 0
// for any other value.
int warpParameterCount(int warp);

} // namespace Image
} // namespace Norv
