// 2-D kernel correlation over float buffers and kernels built from the exact
// integral of the Gaussian (or a derivative) over each kernel cell. Edge
// pixels repeat. Outputs are resized to the source when they differ.
#pragma once

#include <Tracker/ImageBuffer.h>

#include <boost/numeric/ublas/matrix.hpp>

namespace Norv {
namespace Image {

// Row-major float kernel; centre at (rows / 2, cols / 2).
using FilterKernel = boost::numeric::ublas::matrix<float>;

// dst(x, y, c) = sum K(i, j) src(x + j - cols / 2, y + i - rows / 2, c).
void convolveImage(const ImageBuffer<float>& src, const FilterKernel& kernel, ImageBuffer<float>& dst);
// The same, rows shared out over a ParallelJob. src != dst.
void convolveImageParallel(const ImageBuffer<float>& src, const FilterKernel& kernel, ImageBuffer<float>& dst);
// One output row of one channel; srcRows holds one (edge-clamped) source row
// per kernel row.
void convolveRow(const float* const* srcRows, const float* kernel, int kernelRows, int kernelCols, float* outRow,
                 int width, int depth, int channel);
float convolveAt(const ImageBuffer<float>& src, const FilterKernel& kernel, int x, int y, int channel);

struct ConvolveJob {
    const ImageBuffer<float>* src;
    ImageBuffer<float>* dst;
    const FilterKernel* kernel;
};
void convolveRowsJob(unsigned threadIndex, unsigned threadCount, void* data);

void embossFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst);

// type 0 the Gaussian, 1 and 2 its x and y derivatives, 3 and 4 the second
// derivatives, 5 the mixed one; other types give zeros.
void gaussFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int type, int radius, double sigma);
void FillGaussKernel(FilterKernel& kernel, int type, double sigma);
void FillGaussKernel(FilterKernel& kernel, int radius, int type, double sigma);
// Integral over [a, b] x [c, d]; throws std::invalid_argument for reversed
// bounds.
float IntegrateGauss2d(int type, double sigma, double a, double b, double c, double d);

// Regularised lower incomplete gamma P(a, x) and ln Gamma(x).
float gammp(float a, float x);
float gammln(float x);
float gammaSeries(float a, float x);            // P by its series
float gammaContinuedFraction(float a, float x); // 1 - P by its continued fraction

// Sampled Gaussian (type 0) or derivative (1, 2) in a row or column kernel.
void fillSeperableGaussKernel(FilterKernel& kernel, int type, double sigma);
// A negative radius becomes 2 floor(3 sigma) + 1. tmp holds the first pass.
void separableGaussFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst, ImageBuffer<float>& tmp, int type,
                          int radius, double sigma);

} // namespace Image
} // namespace Norv
