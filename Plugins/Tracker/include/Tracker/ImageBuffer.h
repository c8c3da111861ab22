// The tracker's in-memory image: width x height pixels of depth interleaved
// channels, row 0 first, that is at the same time a node-less host operator
// (so it can feed a host Transform and be read row by row).
#pragma once

#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/NoIop.h>

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

template <class T> class ImageBuffer : public NoIop {
public:
    ImageBuffer();
    // Uninitialised pixels; no size check and no host validation.
    ImageBuffer(int width, int height, int depth);
    ImageBuffer(const ImageBuffer& other);
    ImageBuffer& operator=(const ImageBuffer& other);
    ~ImageBuffer() override;

    void _validate(bool for_real) override;
    const char* node_help() const override { return "No HELP"; }
    const char* Class() const override { return "ImageBufferIop"; }
    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override;
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

    // Storage changes only when width * height * depth does; a count below 1
    // empties the buffer. Origin and full size follow the new size.
    void allocate(int width, int height, int depth);
    bool sameDimensions(const ImageBuffer& other) const;
    long elementCount() const { return static_cast<long>(width) * height * depth; }
    T& at(int x, int y, int c) { return pixels[static_cast<long>(y) * rowStride + x * depth + c]; }
    const T& at(int x, int y, int c) const { return pixels[static_cast<long>(y) * rowStride + x * depth + c]; }

    // The w x h region at (x, y) into destination; false (destination untouched)
    // when it does not lie inside.
    bool extractRegion(short x, short y, short w, short h, ImageBuffer& destination) const;
    // The inclusive box left..right x bottom..top of input, channels in the
    // set's order. False for an empty box. Throws std::string when the input
    // publishes none of the channels, or from throwIfFillAborted.
    bool FillBuffer(Iop* input, int left, int right, int bottom, int top, const ChannelSet& channels, bool wholeFormat,
                    bool inputValidated);
    // The first n channels of op over (0, 0)-(width, height); -1 is the op's
    // format size.
    bool fillFromOperator(Iop* op, int n, int width, int height, bool operatorValidated);
    // 8-bit buffers: red, green and blue of the inclusive box x0..x1 x y0..y1,
    // each value times gain, raised to 1 / gamma and turned into a byte by the
    // table (the display table when null). An empty box leaves the buffer.
    void FillBuffer(Iop* source, int x0, int x1, int y0, int y1, float gain, float gamma, const LUT* table,
                    bool noValidate);
    // count halved copies of this buffer, each resampled from this buffer.
    void scale(std::vector<ImageBuffer<float>>& levels, int count, bool keepFirst, bool roundUp);
    // Float buffers: a pyramid of exactly count levels, this image first, each
    // further level half the one before (rounded up) resampled from this
    // image. False, and no levels, for a count below 1.
    bool scale(std::vector<ImageBuffer<float>>& levels, int count);
    // Float buffers: one MAT file holding a height x width matrix per channel,
    // named "image0", "image1", ... An unwritable file only warns.
    void writeMat(const std::string& fileName) const;

    // 8-bit buffers: the raw file (three little-endian int32 sizes, then the
    // bytes). 1 on success, 0 on failure (the buffer is then as it was).
    int readRaw(const char* fileName);
    int writeRaw(const char* fileName) const;

    // Float buffers: dst channel 0 = a * this[0] + b * this[1] + c * this[2].
    void ProjectToColor(ImageBuffer& dst, float a, float b, float c) const;
    // Float buffers: the RGBA average of frames first..last of a numbered
    // sequence (printf pattern), read through the host's Read.
    void Addition(const char* pattern, int first, int last);

    int width = 0;
    int height = 0;
    int depth = 0;
    int originX = 0;
    int originY = 0;
    int fullWidth = 0;
    int fullHeight = 0;
    int rowStride = 0;
    T* pixels = nullptr;
    Format ownFormat;
    LUT* lut = nullptr;

private:
    void resize(int width, int height, int depth);          // the allocate rule without the origin
    bool publishes(int width, int height, int depth) const; // validated at this size
};

template <>
void ImageBuffer<unsigned char>::FillBuffer(Iop* source, int x0, int x1, int y0, int y1, float gain, float gamma,
                                            const LUT* table, bool noValidate);
template <> int ImageBuffer<unsigned char>::readRaw(const char* fileName);
template <> int ImageBuffer<unsigned char>::writeRaw(const char* fileName) const;
template <> void ImageBuffer<float>::ProjectToColor(ImageBuffer& dst, float a, float b, float c) const;
template <> void ImageBuffer<float>::Addition(const char* pattern, int first, int last);
template <> bool ImageBuffer<float>::scale(std::vector<ImageBuffer<float>>& levels, int count);
template <> void ImageBuffer<float>::writeMat(const std::string& fileName) const;

// Image i as prefix + i + ".mat".
// Held while a fill validates its source and asks for the pixels, and while
// a track points its view: that changes host state which tracks stepping on
// several threads share. The pixels are read outside it.
std::recursive_mutex& sourceSetupMutex();

void writeMatSequence(const std::vector<ImageBuffer<float>>& images, const std::string& prefix);
// Levels of a pyramid whose sides halve (rounding up) while both stay at
// least minSize, the full size counted; it also ends once a side is 1.
int pyramidLevelCount(int width, int height, int minSize);

// The raw layout on an open binary stream; nothing is reported. A header
// outside the accepted sizes or a short body sets failbit and leaves the
// buffer as it was.
std::istream& operator>>(std::istream& in, ImageBuffer<unsigned char>& buffer);
std::ostream& operator<<(std::ostream& out, const ImageBuffer<unsigned char>& buffer);

extern template class ImageBuffer<float>;
extern template class ImageBuffer<unsigned char>;

} // namespace Image
} // namespace Norv
