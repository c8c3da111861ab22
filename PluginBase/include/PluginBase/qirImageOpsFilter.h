#pragma once

// Separable smoothing filters of the kernel image operations: a horizontal
// pass from the source into a temporary, then a vertical pass into the
// destination. Source, temporary and destination share box, component
// count and data type (float, 1 to 4 components). Reads beyond the box take
// the nearest edge pixel. A Gaussian of sigma 0 is a copy.

#include "Qir/Image.h"

namespace Qir {
namespace ImageOps {

// Clamped box average of radius r (used as given). Radii above 15 use a
// running sum per line.
void boxBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination, int r);
void boxBlur(const Image::Image& source, Image::Image& destination, int r);

// 0.1266526, 0.7466948, 0.1266526 along each axis.
void smooth3Tap(const Image::Image& source, Image::Image& temporary, Image::Image& destination);
void smooth3Tap(const Image::Image& source, Image::Image& destination);

// The radius taken from sigma alone: floor(3 |sigma| + 0.5).
int gaussianRadius(float sigma);

// Gaussian of taps exp(-i^2 / sigma^2), i = -radius..radius (at most 63),
// normalised to sum 1. Radius and sigma are used as absolute values.
void gaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination, int radius,
                  float sigma);
void gaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination, float sigma);
void gaussianBlur(const Image::Image& source, Image::Image& destination, int radius, float sigma);
void gaussianBlur(const Image::Image& source, Image::Image& destination, float sigma);

// Gaussian of source * W divided by the Gaussian of W (W: component 0 of the
// one-component weight image, same box); where the latter is 0 the former.
void maskedGaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination,
                        const Image::Image& weight, int radius, float sigma);
void maskedGaussianBlur(const Image::Image& source, Image::Image& temporary, Image::Image& destination,
                        const Image::Image& weight, float sigma);

// Gaussian whose bands of width radius along the borders use only samples
// inside the image, renormalised (a constant image stays constant).
void gaussianBlurInBounds(const Image::Image& source, Image::Image& temporary, Image::Image& destination, int radius,
                          float sigma);
void gaussianBlurInBounds(const Image::Image& source, Image::Image& temporary, Image::Image& destination, float sigma);
void gaussianBlurInBounds(const Image::Image& source, Image::Image& destination, int radius, float sigma);
void gaussianBlurInBounds(const Image::Image& source, Image::Image& destination, float sigma);

// Fills a one-component image with a Gaussian spot centred on its box whose
// values sum to 1.
void gaussianSpot(Image::Image& image, float sigma);

} // namespace ImageOps
} // namespace Qir
