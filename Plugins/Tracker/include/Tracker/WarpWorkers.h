// Row workers that resample a search image onto the pattern grid under one of
// the five warp models, run through ParallelJob with a WarpJob record. Three
// forms per model: with a LevelScale, with a pointer to one (the reduced-level
// matchers hold it so), and unscaled (full resolution; the centre for the
// models that have one).
#pragma once

#include <Tracker/ImageBuffer.h>
#include <Tracker/MatchTypes.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace Norv {
namespace Image {

struct LevelScale {
    const void* warpData = nullptr; // the centre as two floats, for the warps with one
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float invScaleX = 1.0f;
    float invScaleY = 1.0f;
};

// scaleSlot: level form a const LevelScale*, reference form a const
// LevelScale* const*, unscaled form the centre (const float*, may be null).
struct WarpJob {
    const ImageBuffer<float>& source;
    std::int32_t origin[2];
    ImageBuffer<float>& destination;
    const void* scaleSlot;
    const MatchVector& params;
};

void warpRowsTranslate(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRef(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateUnscaled(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRotate(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRotateRef(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRotateUnscaled(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateScale(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateScaleRef(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateScaleUnscaled(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRotateScale(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRotateScaleRef(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsTranslateRotateScaleUnscaled(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsAffine(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsAffineRef(unsigned threadIndex, unsigned threadCount, void* data);
void warpRowsAffineUnscaled(unsigned threadIndex, unsigned threadCount, void* data);
// Same-name alias of the translate level worker.
inline void warpRowsTranslation(unsigned threadIndex, unsigned threadCount, void* data)
{
    warpRowsTranslate(threadIndex, threadCount, data);
}

// The warp and the matchers' sums run 8-wide where the CPU has AVX2 and the
// switch is on; off (for tests), the plain path, which gives the same values
// bit for bit.
std::atomic<bool>& matchWideKernelsOn();
bool matchWideKernels();
// Where the CPU has AVX-512 and this switch is on, the turning warp finds its
// taps sixteen pixels at a time; off (for tests), eight; the same values.
std::atomic<bool>& matchWide16KernelsOn();
bool matchWide16Kernels();

using Point2f = std::pair<float, float>;
Point2f warpPointTranslate(const Point2f& point, const MatchVector& params);
Point2f warpPointTranslateRotate(const Point2f& centre, const Point2f& point, const MatchVector& params);
inline void warpPointTranslateRotate(const Point2f& centre, const Point2f& point, const MatchVector& params,
                                     Point2f& out)
{
    out = warpPointTranslateRotate(centre, point, params);
}
Point2f warpPointTranslateScale(const Point2f& centre, const Point2f& point, const MatchVector& params);
Point2f warpPointTranslateRotateScale(const Point2f& centre, const Point2f& point, const MatchVector& params);
Point2f warpPointAffine(const Point2f& point, const MatchVector& params);

} // namespace Image
} // namespace Norv
