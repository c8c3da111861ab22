// What the tracker does to every float image it compares: the fill from a
// host operator over an inclusive rectangle, then the chosen pre-track filter
// (none, adjust contrast, median), the optional luminance compensation
// (gradients instead of values) and the clamp to 0..1.
#pragma once

#include <Tracker/Convolution.h>
#include <Tracker/ImageBuffer.h>

#include <Norv/Image/ChannelSet.h>

namespace Norv {
namespace Image {

enum PreTrackFilter { PreTrackNone = 0, PreTrackAdjustContrast = 1, PreTrackMedian = 2 };

// The 1 x 15 normalised row kernel of "adjust contrast" (its transpose is the
// column pass).
const FilterKernel& adjustContrastRowKernel();
const FilterKernel& adjustContrastColumnKernel();

// out: in's width and height, twice its channels: 2c the x difference
// in(x + 1) - in(x - 1), 2c + 1 the y difference; edges repeat.
void gradientFilter(const ImageBuffer<float>& in, ImageBuffer<float>& out);

// Fills out with the filtered rectangle x0..x1 x y0..y1 of source; nothing
// when source is null. Throws std::string from the fill (no channels, abort).
void fillFilteredBuffer(ImageBuffer<float>& out, Iop* source, int x0, int x1, int y0, int y1,
                        const ChannelSet& channels, int filter, bool luminance, bool clamp, bool noValidate);

} // namespace Image
} // namespace Norv
