// Whether a track's cells can be turned into pixel rectangles at all: what
// the tracking actions check before any image is read, so that a cell typed
// far off the image fails the press by name instead of wrapping an int.
#pragma once

#include <Norv/Image/Iop.h>
#include <Norv/Image/KnobTable.h>

#include <string>
#include <vector>

namespace Quennel {
namespace Research {

// Farthest a position, offset, box edge or key frame may reach, and the
// largest search box side, in pixels (or frames).
constexpr double kFarthestTrackPixel = 1e9;
// Key frame times are single precision: whole frames stay exact up to 2^24.
constexpr double kFarthestKeyFrame = 16777216;

// Why the track of `row` cannot be placed on an image of width x height at
// `frame`, naming the row and the column; empty when it can. With keys, the
// row's key frames (their times and boxes) are checked too.
std::string trackPlacementProblem(const Norv::Image::KnobTable& table, int row, double frame, int width, int height,
                                  bool keys);

// Width and height of the lat-long picture of `in` (its box, validated first: the track's
// view takes a turn to be the box's width, and keys its positions in [0, width)); 0 x 0
// without an input. A format larger or smaller than the box does not change them.
void latLongExtent(Norv::Image::Iop* in, int& width, int& height);

// A track point (full-resolution pixels) moved onto the lat-long picture of `in`: past its
// left or right edge it comes in at the other, in [0, width), as tracking keys it; latitude
// has no wrap and stops at the bottom and top rows. Unchanged without an input or for a
// point that is not finite.
void ontoLatLong(Norv::Image::Iop* in, double& x, double& y);

// The same for a point in viewer units of `ctx` (its proxy scale and translation): a point
// already on the picture keeps its values, one moved lands where its cells, computed back
// from viewer units, are on the picture too.
void ontoLatLongInViewer(Norv::Image::Iop* in, const Norv::Image::OutputContext& ctx, float& x, float& y);

// A cell's value as an int for pixel arithmetic: saturated, NaN as 0.
int pixelInt(double v);

} // namespace Research
} // namespace Quennel
