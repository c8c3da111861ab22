// Free utilities around ImageBuffer: the abort check after a fill, the 8-bit
// and float conversions, colour to intensity, mean normalisation and a VRML
// point-cloud dump. Failures write one line to standard error and leave the
// outputs untouched.
#pragma once

#include <Tracker/ImageBuffer.h>

#include <boost/numeric/ublas/matrix.hpp>

#include <vector>

namespace Norv {
namespace Image {

// Throws a std::string when op is aborted: the operator's name and first
// error, or an empty text when it was cancelled.
void throwIfFillAborted(Op* op);

// out[3 i], out[3 i + 1], out[3 i + 2] = r[i], g[i], b[i] for i < n: a row's
// three channel spans as a buffer's pixels.
void interleaveRgb(const float* r, const float* g, const float* b, int n, float* out);

// Clamped to 0..1, times 255, truncated; NaN gives 0.
unsigned char floatToByte(float v);

void convertFloatToUChar(const ImageBuffer<float>& src, ImageBuffer<unsigned char>& dst, int srcChannel,
                         int dstChannel);
void convertFloatBufferToUChar(const ImageBuffer<float>& src, ImageBuffer<unsigned char>& dst);
void convertRGBUCharToFloat(const ImageBuffer<unsigned char>& src, ImageBuffer<float>& dst);
void convertRGBUCharToFloat(const ImageBuffer<unsigned char>& src, ImageBuffer<float>& dst,
                            const std::vector<float>& weights);
bool convertToIntensity(const ImageBuffer<float>& in, ImageBuffer<float>& out, int outChannel, float a, float b,
                        float c);

// Selected channels (all when channel < 0) divided by, or less, their mean.
// A channel not below the depth throws std::runtime_error.
void divideByMean(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel);
void subtractMean(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel);

// A float-to-float mapping supplied by the caller.
class ValueConverter {
public:
    virtual ~ValueConverter() = default;
    virtual float convert(float v) const = 0;
};
void applyConverters(const ValueConverter& first, const ValueConverter& second, ImageBuffer<float>& buffer);

// Points d * (m * (x, y, 1)) of every (xStep, yStep) pixel with depth d > 0,
// coloured from channels 0..2 of colour.
void writeVRMLPointCloud(const ImageBuffer<float>& depthImage, const ImageBuffer<float>& colour, const char* fileName,
                         const boost::numeric::ublas::matrix<float>& m, int xStep, int yStep);

} // namespace Image
} // namespace Norv
