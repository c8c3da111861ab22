/*
 * Describes pixel formats, owns the pixel storage of images, and keeps sequences of images by
 * frame. Bit depth and layout give the bytes per pixel, and these with the width and height fix
 * the size of an image's block. Constructors, assignment and setDescriptor() all size the block
 * from the descriptor fields, so those fields must be in place first. toTexture() turns depth and
 * layout into a pixel type and converts when the given texture has that type.
 */
#include <libTessimVR/Base/qnImage.h>

#include <cstring>

namespace Quennel {
namespace Image {
namespace {

const char* const kThisFile = "TessimCore/Image/src/qnImage";
const char* const kHeaderFile = "TessimCore/Image/include/qnImage";
const char* const kClipContext = "Adding image to Quennel::Image::ClipOfImages";

// An unlisted depth gives 0 bytes, which makes dataBytes() 0 and leaves an image without storage
// instead of raising an error.
int depthBytes(int depth)
{
    switch (depth) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 32:
        return 4;
    default:
        return 0;
    }
}

using U8 = unsigned char;
using U16 = unsigned short;
template <int N, class T> using Px = QnPixelN<T, N>;

// The typed conversion for the texture type of this pixel type, when `texture` is one.
template <class S, class C> bool convertIf(const Image& image, QnTexIndexer* texture)
{
    // The cast needs both template types to match; on a mismatch the texture stays untouched and
    // the caller gets false.
    auto* typed = dynamic_cast<QnTexture<S, C>*>(texture);
    if (!typed)
        return false;
    image.toTexture(*typed);
    return true;
}

} // namespace

namespace detail {
void throwCastMismatch()
{
    throw Exceptions::WrongType("unknown()", kHeaderFile, __LINE__, "Image to Texture casting",
                                "a different pixel type");
}
} // namespace detail

int Descriptor::bytesPerChannel() const { return depthBytes(bitDepth); }

int Descriptor::channels() const
{
    // Layouts 0 and 5 to 7 are accepted but have no channels, so their images take no storage. A
    // code outside 0 to 7 throws, and bytesPerPixel() and dataBytes() throw with it.
    static const int kChannels[8] = {0, 3, 4, 1, 1, 0, 0, 0};
    if (layout < 0 || layout > 7)
        throw Exceptions::OutOfRange("unknown()", kThisFile, __LINE__, "Image Pixel Type");
    return kChannels[layout];
}

std::int64_t Descriptor::bytesPerPixel() const
{
    const int c = channels();
    return static_cast<std::int64_t>(bytesPerChannel()) * c;
}

std::int64_t Descriptor::dataBytes() const
{
    // Multiplied in 64 bits so that large images do not overflow int: 8-bit layout 1 at 1920 x
    // 1080 takes 3 * 1920 * 1080 = 6220800 bytes.
    return bytesPerPixel() * static_cast<std::int64_t>(width()) * static_cast<std::int64_t>(height());
}

int Descriptor::maxValue() const
{
    switch (bitDepth) {
    case 8:
        return 255;
    case 16:
        return 65535;
    case 32:
        return 1;
    default:
        return 0;
    }
}

bool Descriptor::isInvalid() const
{
    // Depth is checked by range alone, so depth 12 passes here although it has 0 bytes per
    // channel.
    const bool valid = bitDepth >= 0 && bitDepth <= 32 && layout >= 0 && layout <= 7 &&
                       displayWindow.x1 - displayWindow.x0 > 0 && displayWindow.y1 - displayWindow.y0 > 0 &&
                       width() > 0 && height() > 0;
    return !valid;
}

Image::Image(const Descriptor& d) : Descriptor(d.displayWindow, d.dataWindow, d.bitDepth, d.layout) { allocate(); }

Image::Image(const Box& window, int depth, int layoutCode) : Descriptor(window, window, depth, layoutCode)
{
    allocate();
}

Image::Image(const Box& display, const Box& dataBox, int depth, int layoutCode)
    : Descriptor(display, dataBox, depth, layoutCode)
{
    allocate();
}

// The copy starts with its own reference count; holders of the source are not counted for it.
Image::Image(const Image& other) : Descriptor(), QnRefCounter() { *this = other; }

Image::~Image() { deallocate(); }

void Image::deallocate()
{
    dataPointer_ = nullptr;
    byteLength_ = 0;
    block_.reset();
}

void Image::allocate()
{
    // Clearing first means that if sizing or creating the block throws, the image is left empty
    // rather than pointing at old storage.
    deallocate();
    const std::int64_t n = dataBytes();
    if (n == 0)
        return;
    block_.reset(DataHandle::create(n));
    dataPointer_ = block_->getData();
    byteLength_ = n;
}

// Compares byte counts, not shapes: 100 x 50 and 50 x 100 in one format reuse the block, old bytes
// included.
void Image::adoptStorage()
{
    const std::int64_t n = dataBytes();
    if (n != byteLength_)
        allocate();
}

Image& Image::operator=(const Image& other)
{
    if (&other == this)
        return *this;
    displayWindow = other.displayWindow;
    dataWindow = other.dataWindow;
    bitDepth = other.bitDepth;
    layout = other.layout;
    adoptStorage();
    if (byteLength_ > 0 && other.dataPointer_)
        std::memmove(dataPointer_, other.dataPointer_,
                     static_cast<std::size_t>(byteLength_ < other.byteLength_ ? byteLength_ : other.byteLength_));
    return *this;
}

// Relabels without converting: the bytes survive when the total size is unchanged, otherwise a new
// block replaces them.
Image& Image::setDescriptor(const Descriptor& d)
{
    displayWindow = d.displayWindow;
    dataWindow = d.dataWindow;
    bitDepth = d.bitDepth;
    layout = d.layout;
    adoptStorage();
    return *this;
}

void* Image::pixelAddress(int px, int py) const
{
    if (!dataPointer_)
        return nullptr;
    const std::int64_t p = bytesPerPixel();
    if (p == 0)
        return nullptr;
    if (px < dataWindow.x0 || px >= dataWindow.x1 || py < dataWindow.y0 || py >= dataWindow.y1)
        return nullptr;
    // Coordinates are absolute, so the window origin comes off first. With origin (10, 5), width
    // 100 and 3 bytes per pixel, (12, 6) has index 2 + 1 * 100 = 102 and byte offset 306.
    const std::int64_t index = (static_cast<std::int64_t>(px) - dataWindow.x0) +
                               (static_cast<std::int64_t>(py) - dataWindow.y0) * static_cast<std::int64_t>(width());
    return static_cast<char*>(dataPointer_) + p * index;
}

void Image::setLayout(int) { throw Exceptions::IllegalFunction("unknown()", kHeaderFile, __LINE__); }

bool Image::toTexture(QnTexIndexer* texture) const
{
    // Only the table's pairs: a layout outside 1 .. 4 must not alias another depth's row.
    if (layout < 1 || layout > 4 || !texture)
        return false;
    // Layouts 3 and 4 both have one channel and share a row: 16-bit layout 4 gives 16 * 10 + 3 =
    // 163.
    const int kind = (layout == 4) ? 3 : layout;
    switch (bitDepth * 10 + kind) {
    case 81:
        return convertIf<Px<3, U8>, Px<3, float>>(*this, texture);
    case 82:
        return convertIf<Px<4, U8>, Px<4, float>>(*this, texture);
    case 83:
        return convertIf<U8, float>(*this, texture);
    case 161:
        return convertIf<Px<3, U16>, Px<3, float>>(*this, texture);
    case 162:
        return convertIf<Px<4, U16>, Px<4, float>>(*this, texture);
    case 163:
        return convertIf<U16, float>(*this, texture);
    case 321:
        return convertIf<Px<3, float>, Px<3, float>>(*this, texture);
    case 322:
        return convertIf<Px<4, float>, Px<4, float>>(*this, texture);
    case 323:
        return convertIf<float, float>(*this, texture);
    default:
        return false;
    }
}

void ClipOfImages::appendImage(const QnRefPtr<Image>& image)
{
    if (!image)
        throw Exceptions::NullPointer("unknown()", kThisFile, __LINE__, kClipContext);
    if (image->bitDepth != bitDepth || image->layout != layout)
        throw Exceptions::WrongType("unknown()", kThisFile, __LINE__, kClipContext, "incompatable pixel types");
    images_.push_back(image);
}

QnRefPtr<Image> ClipOfImages::getImage(double frame) const
{
    // The fraction is dropped: with a first frame of 101, frame 103.7 reads index 2. Frames
    // outside the clip give a null reference.
    const int i = static_cast<int>(frame) - firstFrame_;
    if (i < 0 || i >= static_cast<int>(images_.size()))
        return QnRefPtr<Image>();
    return images_[static_cast<std::size_t>(i)];
}

Descriptor ClipOfImages::getDescriptor(double frame) const
{
    const int i = static_cast<int>(frame - static_cast<double>(firstFrame_));
    if (i < 0 || i >= static_cast<int>(images_.size()))
        return Descriptor();
    const Image& im = *images_[static_cast<std::size_t>(i)];
    return Descriptor(im.displayWindow, im.dataWindow, im.bitDepth, im.layout);
}

} // namespace Image
} // namespace Quennel
