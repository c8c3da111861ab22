/*
 * Moves image data between ImageBuffer and other forms: raw byte files and streams, frames of a
 * sequence read through a Read operator, packed RGB floats, 8-bit pixels and a VRML point cloud.
 * The raw file methods and the stream operators share one reader and one writer, so they agree on
 * a single layout and differ only in how they report failure. Averaging a sequence pulls frames
 * one at a time through a helper and sums them into the calling buffer. Errors reach the caller in
 * several ways, so check each function: a message on std::cerr with an early return, a false or 0
 * result, a stream's failbit, or an exception.
 */
#include <Tracker/ImageBufferUtils.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Row.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Norv {
namespace Image {

namespace {

// Raw files come from outside: sizes are checked before anything is allocated.
constexpr std::int64_t kMaxRawElements = std::int64_t(1) << 30;

// Outcome of parsing, kept apart from reporting: readRaw turns it into a message and a 0 or 1,
// operator>> into the stream's failbit.
enum class RawStatus { ok, badHeader, badSize, shortBody };

// Builds the value from single bytes, so the host's byte order does not matter: 2c 01 00 00 gives
// 44 + 256 = 300.
std::int32_t readLittle32(const unsigned char* b)
{
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<std::int32_t>(std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                                     (std::uint32_t(b[3]) << 24));
}

// Inverse of readLittle32: 300 goes out as 2c 01 00 00 on any host.
void writeLittle32(std::ostream& out, std::int32_t v)
{
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    const char b[4] = {char(u & 0xff), char((u >> 8) & 0xff), char((u >> 16) & 0xff), char((u >> 24) & 0xff)};
    out.write(b, 4);
}

// Filled before the size is judged, so that readRaw can print the dimensions it refused.
struct RawHeader {
    std::int32_t w = 0, h = 0, d = 0;
};

// Expects three little-endian 32-bit sizes (width, height, depth) and then one byte per element.
// Any status other than ok leaves the buffer unchanged.
RawStatus readRawStream(std::istream& in, ImageBuffer<unsigned char>& buffer, RawHeader& header)
{
    unsigned char bytes[12];
    if (!in.read(reinterpret_cast<char*>(bytes), 12))
        return RawStatus::badHeader;
    header.w = readLittle32(bytes);
    header.h = readLittle32(bytes + 4);
    header.d = readLittle32(bytes + 8);
    const std::int64_t n = std::int64_t(header.w) * header.h * header.d;
    // An empty image is a valid file: writeRawStream stores one as its sizes with no body, and
    // reading it back clears the buffer and succeeds.
    if (n < 1) {
        buffer.allocate(0, 0, 0);
        return RawStatus::ok;
    }
    // The sides are tested one by one because two negative ones give a positive product: -2 x -3 x
    // 4 is 24.
    if (header.w < 1 || header.h < 1 || header.d < 1 || n > kMaxRawElements)
        return RawStatus::badSize;
    // Read whole before the buffer changes, so that a cut file leaves it as it was.
    std::unique_ptr<unsigned char[]> body(new unsigned char[static_cast<std::size_t>(n)]);
    if (!in.read(reinterpret_cast<char*>(body.get()), static_cast<std::streamsize>(n)))
        return RawStatus::shortBody;
    buffer.allocate(header.w, header.h, header.d);
    std::copy(body.get(), body.get() + n, buffer.pixels);
    return RawStatus::ok;
}

void writeRawStream(std::ostream& out, const ImageBuffer<unsigned char>& buffer)
{
    writeLittle32(out, buffer.width);
    writeLittle32(out, buffer.height);
    writeLittle32(out, buffer.depth);
    // An empty buffer has no array to pass to write, so only the 12 header bytes go out.
    if (buffer.pixels)
        out.write(reinterpret_cast<const char*>(buffer.pixels), buffer.elementCount());
}

ChannelSet rgba() { return ChannelSet{Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha}; }

// Reads one frame of the sequence into buffer through a node-less Read.
void readFrame(const char* pattern, int frame, ImageBuffer<float>& buffer)
{
    char name[4096];
    std::snprintf(name, sizeof name, pattern, frame);
    // Owned here, so the operator is released on the early returns and also when a throw leaves
    // the function.
    std::unique_ptr<Op> op(Op::create("Read"));
    Iop* reader = dynamic_cast<Iop*>(op.get());
    if (!reader || !reader->knob("file")) {
        std::cerr << "ImageBuffer::Addition Operator : "
                  << "no Read operator for " << name << std::endl;
        // An empty buffer is how the caller learns that no frame was read; Addition then sees a
        // depth of 0.
        buffer.allocate(0, 0, 0);
        return;
    }
    // The name is set before validation and the format is read after it, so that the buffer gets
    // the size of this frame.
    reader->knob("file")->set_text(name);
    reader->invalidate();
    reader->validate(true);
    throwIfFillAborted(&buffer);
    const int w = reader->format().width(), h = reader->format().height();
    reader->request(0, 0, w, h, rgba(), 1);
    buffer.allocate(w, h, 4);
    if (!buffer.pixels)
        return;
    Row row(0, w);
    for (int y = 0; y < h; ++y) {
        reader->get(y, 0, w, rgba(), row);
        // Row channels are indexed from 1 and buffer channels from 0: row[1] fills channel 0 and
        // row[4] fills channel 3.
        for (int k = 1; k <= 4; ++k) {
            const float* src = row[k];
            for (int x = 0; x < w; ++x)
                buffer.at(x, y, k - 1) = src[x];
        }
    }
}

std::string channelTooBig(const char* function, int channel, int depth)
{
    return std::string("Norv::Image::") + function + ": channel requested, " + std::to_string(channel) +
           ", is too big for the number of channels: " + std::to_string(depth);
}

// Passes each selected value and the mean to apply. A negative channel selects all channels, which
// then share one mean instead of having one each. The mean is complete before the first write, so
// src and dst may be the same buffer.
template <class Apply>
void meanNormalise(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel, Apply apply)
{
    if (!dst.sameDimensions(src))
        dst.allocate(src.width, src.height, src.depth);
    if (channel >= src.depth)
        throw std::runtime_error(channelTooBig("medianFilter9", channel, src.depth));
    // Half-open range: channel 2 gives 2 to 3, and -1 with a depth of 4 gives 0 to 4.
    const int c0 = channel < 0 ? 0 : channel, c1 = channel < 0 ? src.depth : channel + 1;
    // Summed in double, since a float total over a large image would lose the small contributions
    // of later pixels.
    double sum = 0;
    long count = 0;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            for (int c = c0; c < c1; ++c, ++count)
                sum += src.at(x, y, c);
    // With no pixels the count is 0; the 1 avoids dividing by it, and the loop below then has
    // nothing to visit.
    const float m = count ? static_cast<float>(sum / count) : 1.f;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            for (int c = c0; c < c1; ++c)
                dst.at(x, y, c) = apply(src.at(x, y, c), m);
}

} // namespace

// Returns 1 on success, which includes an empty image, and 0 after printing the reason.
template <> int ImageBuffer<unsigned char>::readRaw(const char* fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        std::cerr << "ImageBuffer::readRaw Couldn't open " << fileName << std::endl;
        return 0;
    }
    RawHeader header;
    switch (readRawStream(in, *this, header)) {
    case RawStatus::ok:
        return 1;
    case RawStatus::badHeader:
        std::cerr << "ImageBuffer::readRaw No header in " << fileName << std::endl;
        return 0;
    case RawStatus::badSize:
        std::cerr << "ImageBuffer::readRaw Refused size " << header.w << " x " << header.h << " x " << header.d
                  << " in " << fileName << std::endl;
        return 0;
    case RawStatus::shortBody:
        std::cerr << "ImageBuffer::readRaw File too short for " << header.w << " x " << header.h << " x " << header.d
                  << ": " << fileName << std::endl;
        return 0;
    }
    return 0;
}

template <> int ImageBuffer<unsigned char>::writeRaw(const char* fileName) const
{
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "ImageBuffer::writeRaw Couldn't open " << fileName << std::endl;
        return 0;
    }
    writeRawStream(out, *this);
    return 1;
}

// A refused size must set failbit here, because the 12 header bytes were read without error and
// the stream itself would still look good.
std::istream& operator>>(std::istream& in, ImageBuffer<unsigned char>& buffer)
{
    RawHeader header;
    if (readRawStream(in, buffer, header) != RawStatus::ok)
        in.setstate(std::ios::failbit);
    return in;
}

// Writes binary data whatever the stream's mode, so a file stream should be opened with
// std::ios::binary; text mode changes newline bytes on some platforms.
std::ostream& operator<<(std::ostream& out, const ImageBuffer<unsigned char>& buffer)
{
    writeRawStream(out, buffer);
    return out;
}

// Throws a std::string, which a handler for std::exception will not catch. A cancelled operator
// throws an empty text, so handlers can tell a user's stop from a real error.
void throwIfFillAborted(Op* op)
{
    if (!op->aborted())
        return;
    std::string text;
    if (!op->cancelled()) {
        const std::string first = op->errorMessage();
        text = "NorvImage error encountered by fillBuffer(). Operator " + op->node_name() +
               " reported: " + (first.empty() ? std::string("unexpected error state") : first);
    }
    throw text;
}

// Packs three planes into r g b triples, so out needs room for 3 * n floats. It must not overlap
// the inputs: a block stores 12 floats before the next 4 of each plane are read.
void interleaveRgb(const float* r, const float* g, const float* b, int n, float* out)
{
    int i = 0;
#if defined(__SSE2__)
    // Takes whole groups of four only: for n = 10 it handles 0 to 7 and leaves 8 and 9 to the loop
    // below.
    for (; i + 4 <= n; i += 4, out += 12) {
        const __m128 R = _mm_loadu_ps(r + i), G = _mm_loadu_ps(g + i), B = _mm_loadu_ps(b + i);
        // Pairs up red and green: rg0 holds r0 g0 r1 g1 and rg1 holds r2 g2 r3 g3.
        const __m128 rg0 = _mm_unpacklo_ps(R, G), rg1 = _mm_unpackhi_ps(R, G);
        // r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3
        _mm_storeu_ps(out, _mm_shuffle_ps(rg0, _mm_shuffle_ps(B, R, _MM_SHUFFLE(1, 1, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0)));
        // The inner shuffle gives g1 g1 b1 b1; its elements 0 and 2 are followed by the low half
        // of rg1, r2 g2.
        _mm_storeu_ps(out + 4,
                      _mm_shuffle_ps(_mm_shuffle_ps(G, B, _MM_SHUFFLE(1, 1, 1, 1)), rg1, _MM_SHUFFLE(1, 0, 2, 0)));
        // The inner shuffles give b2 b2 r3 r3 and g3 g3 b3 b3; elements 0 and 2 of each make the
        // last four floats.
        _mm_storeu_ps(out + 8, _mm_shuffle_ps(_mm_shuffle_ps(B, R, _MM_SHUFFLE(3, 3, 2, 2)),
                                              _mm_shuffle_ps(G, B, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0)));
    }
#endif
    // Finishes the remainder, or does all the work where SSE2 is not available.
    for (; i < n; ++i, out += 3) {
        out[0] = r[i];
        out[1] = g[i];
        out[2] = b[i];
    }
}

// Clamps to 0..1 and truncates rather than rounds: 0.5 becomes 127 and 0.999 becomes 254, so 255
// needs an input of at least 1.
unsigned char floatToByte(float v)
{
    // Written as a negation because v <= 0.f is false for NaN, which would then reach the cast,
    // where its conversion is undefined.
    if (!(v > 0.f))
        return 0; // NaN too
    if (v >= 1.f)
        return 255;
    return static_cast<unsigned char>(v * 255.f);
}

// Replaces one channel of dst and keeps the others as long as dst already fits. To fill several
// channels of a new image, start with the highest: channel 2 allocates a depth of 3, and channels
// 1 and 0 then fit without another allocation.
void convertFloatToUChar(const ImageBuffer<float>& src, ImageBuffer<unsigned char>& dst, int srcChannel, int dstChannel)
{
    if (srcChannel >= src.depth || srcChannel < 0) {
        std::cerr << "Norv::Image::convertFloatToUChar: Error. src image ( depth = " << src.depth
                  << " ) doesn't have a channel = " << srcChannel << " Failing." << std::endl;
        return;
    }
    // A negative channel would write before each pixel, the first one before the array.
    if (dstChannel < 0) {
        std::cerr << "Norv::Image::convertFloatToUChar: Error. dst image doesn't have a channel = " << dstChannel
                  << " Failing." << std::endl;
        return;
    }
    if (dst.width != src.width || dst.height != src.height || dst.depth <= dstChannel)
        dst.allocate(src.width, src.height, dstChannel + 1);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            dst.at(x, y, dstChannel) = floatToByte(src.at(x, y, srcChannel));
}

void convertFloatBufferToUChar(const ImageBuffer<float>& src, ImageBuffer<unsigned char>& dst)
{
    dst.allocate(src.width, src.height, src.depth);
    // Walks both arrays by flat index, which works because dst has just been given the same three
    // dimensions as src.
    for (long k = 0; k < src.elementCount(); ++k)
        dst.pixels[k] = floatToByte(src.pixels[k]);
}

// The caller sizes dst, and its depth picks the result: three or more channels receive the
// colours, fewer receive the plain average in channel 0. Further channels of dst are not written.
void convertRGBUCharToFloat(const ImageBuffer<unsigned char>& src, ImageBuffer<float>& dst)
{
    if (src.width != dst.width || src.height != dst.height) {
        std::cerr << "convertRGBUCharToFloat::Image: "
                  << "Widths and heights must be the same " << std::endl;
        return;
    }
    if (src.depth < 3) {
        std::cerr << "convertRGBUCharToFloat::UCharImage: "
                  << "Must be at least 3 channel" << std::endl;
        return;
    }
    if (dst.depth < 1) {
        std::cerr << "convertRGBUCharToFloat::FloatImage"
                  << " must be at least 1 channel" << std::endl;
        return;
    }
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            // Relies on the channels of a pixel lying next to each other in memory, as p[1] and
            // p[2] are read from the address of channel 0.
            const unsigned char* p = &src.at(x, y, 0);
            if (dst.depth >= 3) {
                for (int c = 0; c < 3; ++c)
                    dst.at(x, y, c) = p[c] * 0.003921569f;
            } else {
                // The factor is 1/765, which averages three bytes and scales to 0..1 in one step:
                // white sums to 765 and gives about 1.
                dst.at(x, y, 0) = static_cast<float>(int(p[0]) + p[1] + p[2]) * 0.0013071896f;
            }
        }
}

void convertRGBUCharToFloat(const ImageBuffer<unsigned char>& src, ImageBuffer<float>& dst,
                            const std::vector<float>& weights)
{
    // The first failed test picks the message. The test on the number of weights also keeps
    // weights[c] in range in the pixel loop.
    const char* error = nullptr;
    if (src.width != dst.width || src.height != dst.height)
        error = "Image widths and heights must be the same ";
    else if (src.depth != static_cast<int>(weights.size()))
        error = "UCharImage must have the same depth as coefficients size";
    else if (dst.depth < 1)
        error = "FloatImage must be at least 1 channel";
    if (error) {
        std::cerr << "convertRGBUCharToFloat:: " << error << std::endl;
        return;
    }
    if (dst.depth >= 3)
        return;
    // Dividing by the sum of the weights means they need not add up to 1: with weights 1, 2, 1 a
    // white pixel sums to 1020, and the scale of 1/1020 brings it to 1.
    float s = 0;
    for (float w : weights)
        s += w;
    const float scale = 1.f / (s * 255.f);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            float sum = 0;
            for (int c = 0; c < src.depth; ++c)
                sum += src.at(x, y, c) * weights[c];
            dst.at(x, y, 0) = sum * scale;
        }
}

// Writes a weighted sum of the first three channels into one channel of out, which must already
// have the right size. The weights are used as given, so 1, 1, 1 on a white pixel gives 3. A false
// result means out was not touched.
bool convertToIntensity(const ImageBuffer<float>& in, ImageBuffer<float>& out, int outChannel, float a, float b,
                        float c)
{
    if (in.width != out.width || in.height != out.height) {
        std::cerr << "Norv::Image::convertToIntensity: in_img ( " << in.width << " x " << in.height
                  << " ) not the same size as out_img ( " << out.width << " x " << out.height << " ). Error."
                  << std::endl;
        return false;
    }
    if (in.depth < 3) {
        std::cerr << "Norv::Image::convertToIntensity: in_img depth ( " << in.depth << " ) is less than 3. Error."
                  << std::endl;
        return false;
    }
    if (out.depth == 0) {
        std::cerr << "Norv::Image::convertToIntensity: out_img depth ( " << out.depth << " ) is zero. Error."
                  << std::endl;
        return false;
    }
    if (outChannel < 0 || outChannel >= out.depth) {
        std::cerr << "Norv::Image::convertToIntensity: outChannel ( " << outChannel
                  << " ) is not below out_img depth ( " << out.depth << " ). Error." << std::endl;
        return false;
    }
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            out.at(x, y, outChannel) = a * in.at(x, y, 0) + b * in.at(x, y, 1) + c * in.at(x, y, 2);
    return true;
}

// Same sum as convertToIntensity but fixed to channel 0 of dst, and a refusal shows only on
// std::cerr, as nothing is returned.
template <> void ImageBuffer<float>::ProjectToColor(ImageBuffer& dst, float a, float b, float c) const
{
    if (width != dst.width || height != dst.height) {
        std::cerr << "ImageBuffer::ProjectToColor: "
                  << "image sizes must be the same" << std::endl;
        return;
    }
    if (depth < 3) {
        std::cerr << "ImageBuffer::ProjectToColor: "
                  << "image depth ( " << depth << " ) is less than 3" << std::endl;
        return;
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            dst.at(x, y, 0) = a * at(x, y, 0) + b * at(x, y, 1) + c * at(x, y, 2);
}

// The first frame replaces whatever this buffer held and sets the size and depth that later frames
// are compared with.
template <> void ImageBuffer<float>::Addition(const char* pattern, int first, int last)
{
    readFrame(pattern, first, *this);
    ImageBuffer<float> frame;
    // The first frame is already in the sum: it counts once, like every other.
    for (int i = first + 1; i <= last; ++i) {
        readFrame(pattern, i, frame);
        // The sum below indexes both arrays with this image's element count, so a frame of another
        // shape has to be passed over.
        if (frame.depth != depth) {
            std::cerr << "ImageBuffer::Addition Operator : "
                      << "Depths must be the same! " << std::endl;
            continue;
        }
        if (frame.width != width || frame.height != height) {
            std::cerr << "ImageBuffer::Addition Operator : "
                      << "Image sizes must be the same! " << std::endl;
            continue;
        }
        for (long k = 0; k < elementCount(); ++k)
            pixels[k] += frame.pixels[k];
    }
    const float scale = 1.f / static_cast<float>(last - first + 1);
    for (long k = 0; k < elementCount(); ++k)
        pixels[k] *= scale;
}

// Values 2, 4, 6 have a mean of 4 and become 0.5, 1, 1.5.
void divideByMean(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel)
{
    meanNormalise(src, dst, channel, [](float v, float m) { return v / m; });
}

// Values 2, 4, 6 become -2, 0, 2, centred on zero.
void subtractMean(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel)
{
    meanNormalise(src, dst, channel, [](float v, float m) { return v - m; });
}

// Works in place, and the order matters: second receives what first returned.
void applyConverters(const ValueConverter& first, const ValueConverter& second, ImageBuffer<float>& buffer)
{
    for (long k = 0; k < buffer.elementCount(); ++k)
        buffer.pixels[k] = second.convert(first.convert(buffer.pixels[k]));
}

// Writes one coloured point for each sampled pixel whose depth is above 0. Only the upper left 3 x
// 3 part of the matrix is used, so a 4 x 4 one is accepted too.
void writeVRMLPointCloud(const ImageBuffer<float>& depthImage, const ImageBuffer<float>& colour, const char* fileName,
                         const boost::numeric::ublas::matrix<float>& m, int xStep, int yStep)
{
    if (colour.width != depthImage.width || colour.height != depthImage.height || colour.depth < 3) {
        std::cerr << "Norv::Image::writeVRMLPointCloud: colour image ( " << colour.width << " x " << colour.height
                  << " x " << colour.depth << " ) doesn't work with the depth image ( " << depthImage.width << " x "
                  << depthImage.height << " ). Error." << std::endl;
        return;
    }
    // A step below 1 would keep the sampling loops from ever reaching the image's edge.
    if (m.size1() < 3 || m.size2() < 3 || xStep < 1 || yStep < 1) {
        std::cerr << "Norv::Image::writeVRMLPointCloud: matrix ( " << m.size1() << " x " << m.size2()
                  << " ) or steps ( " << xStep << ", " << yStep << " ) unusable. Error." << std::endl;
        return;
    }
    // Opened only after the arguments pass, because mode "w" empties an existing file.
    std::FILE* f = std::fopen(fileName, "w");
    if (!f)
        return;
    // Both lists walk the same pixels, so they stay equal in length.
    const auto forEachPoint = [&](auto fn) {
        for (int y = 0; y < depthImage.height; y += yStep)
            for (int x = 0; x < depthImage.width; x += xStep)
                if (depthImage.at(x, y, 0) > 0.f)
                    fn(x, y, depthImage.at(x, y, 0));
    };
    for (const char* line : {"#VRML V2.0 utf8\n", "Shape {\n", "appearance Appearance {\n", "material Material {\n",
                             "emissiveColor   0.5 0.5 1.0\n", "}\n", "}\n", "  geometry PointSet { \n",
                             "        coord Coordinate {point ["})
        std::fputs(line, f);
    // Multiplies the matrix by (x, y, 1) and scales by depth: with the identity, pixel (4, 2) at
    // depth 0.5 becomes 2, 1, 0.5.
    forEachPoint([&](int x, int y, float d) {
        float p[3];
        for (int r = 0; r < 3; ++r)
            p[r] = d * (m(r, 0) * x + m(r, 1) * y + m(r, 2));
        std::fprintf(f, "%0.2f %0.2f %0.2f", p[0], p[1], p[2]);
        std::fputs("\n", f);
    });
    std::fputs("] }\n", f);
    std::fputs("       color Color  {color [\n", f);
    // VRML matches colours to points by position, so this pass has to visit the same pixels in the
    // same order as the one above.
    forEachPoint([&](int x, int y, float) {
        std::fprintf(f, "%0.3f %0.3f %0.3f", colour.at(x, y, 0), colour.at(x, y, 1), colour.at(x, y, 2));
        std::fputs("\n", f);
    });
    std::fputs("] }\n", f);
    // Closes the PointSet, and the next line closes the Shape; both were opened in the header
    // lines.
    std::fputs("  }\n", f);
    std::fputs("}\n", f);
    std::fputs("NavigationInfo { type \"EXAMINE\" }", f);
    std::fputs("      # Use the Examine viewer\n", f);
    std::fclose(f);
}

} // namespace Image
} // namespace Norv
