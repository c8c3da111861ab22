// Small pieces of the per-frame track step that need no operator.
#pragma once

#include <Tracker/MatchTypes.h>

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

// Affine parameters (linear part [[1 + p2, p4], [p3, 1 + p5]]) of the linear
// part A that take the point C to (x, y).
void setAffineThrough(MatchVector& p, const double A[2][2], const float C[2], double x, double y);

// The start of the match of a pattern just committed (grabbed unturned at
// scale 1 where the previous frame was keyed), in the view the first match
// of the frame was made in from `before` to `found` with the reference
// before it: its track point C at (x, y), where that match put the track,
// turned and scaled by what that match found since the previous frame. The
// translation, turn and scale parameters as the warp type lays them out;
// `before` itself for an affine `before` without an inverse or another type.
MatchVector renewedStart(int warp, const MatchVector& before, const MatchVector& found, const float C[2], double x,
                         double y);

} // namespace Image
} // namespace Norv
