#pragma once

// Image operations of the stitching engine's blends and seams: the blend
// normalisation, resampling between analysis and output resolution, the
// stereo band limits of a camera pair and the seam weights across it.
// Float images; each operation launches one kernel on the device of its
// images. Lat-long images span longitude -pi to pi across their width.

#include "Panorama/ProjectionParameters.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImageStitcher {

using ImageProjection::CameraParameters;

// In place: every channel of value becomes value / weight where the weight
// (channel 0) is above 1e-6, else 0. Value has 1-4 channels.
void divideByWeight(const Image::Image& weight, Image::Image& value);

// Resamples the source onto the destination's box; below a scale of 0.99
// the source is first blurred so that the reduction does not alias.
void resampleLevel(const Image::Image& source, Image::Image& destination, float scale, float sigma);

// The centres of both boxes coincide. Plain: bilinear with clamped reads.
// Edge-aware: longitude wraps, and values that jump by more than 0.5 take
// the nearer sample instead of a mean (for maps across the seam); the
// source's box must start at (0, 0) then.
void resampleLatLong(const Image::Image& source, Image::Image& destination, bool edgeAware);

// Per row of the band (2 columns wide), the two limits of the stereo band
// of cameras A and B around their mean direction; bandCentre gets the
// pixel column of that direction in a panorama `width` wide.
void computeStereoBandLimits(Image::Image& band, const CameraParameters& a, const CameraParameters& b,
                             const StereoParameters& stereo, float& bandCentre, float width);

// Weight A falls from 1 to 0 across the band (raised cosine), B = 1 - A.
void computeStereoSeamWeights(const Image::Image& band, Image::Image& weightA, Image::Image& weightB, float bandCentre);

// Weight A by great-circle distance: 1 along A's direction, 0 along B's,
// raised cosine between, B = 1 - A. Cameras looking the same way share 0.5.
void computeDistanceWeights(Image::Image& weightA, Image::Image& weightB, const CameraParameters& a,
                            const CameraParameters& b);

} // namespace ImageStitcher
} // namespace Qir
