// Frames larger than the OpenGL can hold: the largest size of the same shape that it takes,
// and the frame box-filtered to that size a few rows at a time, so that the smaller copy is
// never held whole beside the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quennel {
namespace Outvue {

struct FrameSize {
    int width = 0, height = 0;
    bool operator==(const FrameSize& o) const { return width == o.width && height == o.height; }
    bool operator!=(const FrameSize& o) const { return !(*this == o); }
};

// The largest size of the frame's shape (its longer side scaled, the shorter one rounded, at
// least 1) that is no larger than the frame, has no side above `maxSide` and that `fits`
// accepts; the frame itself when it fits; {0, 0} when not even one pixel does. `evenWidth`
// keeps an even width even (the two halves of a stereo frame).
FrameSize largestFittingSize(FrameSize frame, int maxSide, bool evenWidth, const std::function<bool(FrameSize)>& fits);

enum class FramePixels { UnsignedByte, HalfFloat, Float };

float halfToFloat(std::uint16_t half);

// Tightly packed RGBA rows of `from` pixels, read as box-filtered RGBA floats of `to`
// (each output pixel the mean of the frame area it covers).
class FrameDownscaler {
public:
    FrameDownscaler(const void* pixels, FramePixels type, FrameSize from, FrameSize to);
    // Output rows [first, first + count) into `out` (count x to.width x 4 floats), on up to
    // `threads` threads.
    void rows(int first, int count, float* out, int threads = 1) const;

private:
    struct Span {
        int first = 0, count = 0; // source columns or rows
        std::size_t weights = 0;  // where its weights start
    };
    static std::vector<Span> spans(int from, int to, std::vector<float>& weights);
    void sourceRow(int y, float* out) const;
    void outputRow(int y, float* out, std::vector<float>& row) const;

    const unsigned char* pixels_;
    FramePixels type_;
    FrameSize from_, to_;
    std::vector<Span> columns_, rows_;
    std::vector<float> columnWeights_, rowWeights_;
};

// "GL_OUT_OF_MEMORY (0x0505)" and the like.
std::string glErrorText(unsigned error);

} // namespace Outvue
} // namespace Quennel
