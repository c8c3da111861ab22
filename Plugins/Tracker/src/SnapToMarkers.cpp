/*
 * Looks for a keypoint within a pattern box of a grabbed image. The bytes become floats, the blob
 * or corner finder chosen by the snap mode searches them, and its point is shifted by the grab's
 * corner.
 */
#include <Tracker/KeypointFinder.h>

#include <cfloat>
#include <vector>

namespace Quennel {
namespace Research {

bool findZoomMarker(const Norv::Image::ImageBuffer<unsigned char>& image, const int grabBox[4],
                    const float searchBox[4], const float patternBox[4], int snapMode, BlobKeypointFinder& blobs,
                    CornerKeypointFinder& corners, float& markerX, float& markerY)
{
    // Set before any check, so every false return leaves -FLT_MAX in both outputs.
    markerX = -FLT_MAX;
    markerY = -FLT_MAX;
    if ((snapMode != 1 && snapMode != 2) || !image.pixels || image.width <= 0 || image.height <= 0 || image.depth <= 0)
        return false;

    // Widened before multiplying, so the buffer size is not computed in int.
    const std::uint64_t w = static_cast<std::uint64_t>(image.width), h = static_cast<std::uint64_t>(image.height);
    const std::uint64_t depth = static_cast<std::uint64_t>(image.depth);
    std::vector<float> pixels(w * h * depth);
    // Rows in order, channels interleaved: with w = 4 and depth = 3, pixel (1, 2) starts at (2 * 4
    // + 1) * 3 = 27.
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            for (std::uint64_t c = 0; c < depth; ++c)
                pixels[(y * w + x) * depth + c] =
                    image.at(static_cast<int>(x), static_cast<int>(y), static_cast<int>(c)) / 255.f;

    // The pattern box relative to the search box's corner.
    const float x0 = patternBox[0] - searchBox[0], y0 = patternBox[1] - searchBox[1];
    const float x1 = patternBox[2] - searchBox[0], y1 = patternBox[3] - searchBox[1];
    float point[2] = {0.f, 0.f};
    bool found;
    if (snapMode == 1) {
        found = blobs.find(point, pixels.data(), h, w, depth, x0, y0, x1, y1);
    } else {
        // Overwrites the caller's settings, which stay changed after the call.
        corners.harrisK = 0.04f;
        corners.centreWeightDivisor = 3.0f;
        found = corners.find(point, pixels.data(), h, w, depth, x0, y0, x1, y1);
    }
    if (!found)
        return false;
    // A grab corner of 100 and a point at 12.5 give 112.5.
    markerX = static_cast<float>(grabBox[0]) + point[0];
    markerY = static_cast<float>(grabBox[1]) + point[1];
    return true;
}

} // namespace Research
} // namespace Quennel
