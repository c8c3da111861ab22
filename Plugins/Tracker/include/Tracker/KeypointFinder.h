// Marker detectors for snapping a track onto a dot or a corner in its search
// area. `find` converts the image to grey, lets the detector fill its response
// maps and then picks the marker nearest the middle; a marker outside the
// given box is refused. A finder keeps its buffers from call to call and is
// not safe for concurrent use.
#pragma once

#include <Tracker/ImageBuffer.h>

#include <cstdint>
#include <vector>

namespace Quennel {
namespace Research {

class KeypointFinder {
public:
    // Images are rows bottom first, x along a row; the point and the box are
    // pixel coordinates of the input. The point is written whenever a
    // position was chosen, also when it lies outside the box.
    bool find(float point[2], const float* pixels, std::uint64_t height, std::uint64_t width, std::uint64_t channels,
              float x0, float y0, float x1, float y1);

protected:
    KeypointFinder(std::uint64_t windowSize, std::uint64_t radius, std::uint64_t maximumLevels);

    // Fills the maps from greyImage; false when there is no candidate.
    virtual bool detect() = 0;
    // The marker from the maps; false when there is none inside the box.
    virtual bool locate(float point[2], float x0, float y0, float x1, float y1) = 0;

public:
    virtual ~KeypointFinder();

protected:
    // The level-l cell of greyImage at cell row i, column j (cell size 2^l).
    float& cell(std::uint64_t level, std::uint64_t i, std::uint64_t j)
    {
        return greyImage[(i << level) * width + (j << level)];
    }
    // Averages level - 1 into the cells of `level`, in place.
    void reduceLevel(std::uint64_t level);
    // Writes r into the C x C block of a level's cell and keeps the best.
    void recordResponse(std::uint64_t level, std::uint64_t i, std::uint64_t j, float r);
    // The pixel with the greatest response times a centred Gaussian of
    // variances W^2 / d and H^2 / d; its score through `score`.
    std::uint64_t preferCentre(float divisor, float& score) const;

    std::uint64_t windowSize;
    std::uint64_t radius;
    std::uint64_t width = 0, height = 0, levels = 0;
    std::vector<float> greyImage;
    std::vector<float> responseMap;
    std::vector<float> levelResponseMaps;
    std::vector<std::int64_t> bestLevelMap;
    std::uint64_t maximumLevels;
};

// Dots and blobs: a ring contrast test, correlation with five blob shapes
// over up to three levels, then the weighted centroid of the blob.
class BlobKeypointFinder : public KeypointFinder {
public:
    BlobKeypointFinder();

protected:
    bool detect() override;
    bool locate(float point[2], float x0, float y0, float x1, float y1) override;
};

// Corners: a contiguous-arc contrast test, the Harris response, then the
// least-squares point of the gradient lines around the best pixel.
class CornerKeypointFinder : public KeypointFinder {
public:
    CornerKeypointFinder();

    float harrisK = 0.07f;
    float centreWeightDivisor = 70.0f;

protected:
    bool detect() override;
    bool locate(float point[2], float x0, float y0, float x1, float y1) override;
};

// The zoom window's marker search on its 8-bit image of the search area
// (first pixel at the grab box's corner): snapMode 1 looks for blobs, 2 for
// corners, anything else for nothing. The marker, in operator pixels, is set
// to the one found or to -FLT_MAX on both axes; true when one was found.
// patternBox's right and top are the stored ones, a pixel inside the edge.
bool findZoomMarker(const Norv::Image::ImageBuffer<unsigned char>& image, const int grabBox[4],
                    const float searchBox[4], const float patternBox[4], int snapMode, BlobKeypointFinder& blobs,
                    CornerKeypointFinder& corners, float& markerX, float& markerY);

} // namespace Research
} // namespace Quennel
