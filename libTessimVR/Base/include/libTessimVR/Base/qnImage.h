#pragma once
// Images and clips over reference-counted pixel blocks, and their zero-copy conversion to
// textures. Pixel types are (bitDepth, layout) pairs: depths 8, 16, 32 (float); layouts
// 1 RGB, 2 RGBA, 3 and 4 single channel. Byte counts above 2^31 - 1 are refused with
// OutOfMemory before anything is allocated; addresses are computed in 64 bits.
#include <cstdint>
#include <string>
#include <vector>

#include "qnDataHandle.h"
#include "qnLibraryException.h"
#include "qnTexture.h"

namespace Quennel {
namespace Image {

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Box() = default;
    Box(int x0_, int y0_, int x1_, int y1_) : x0(x0_), y0(y0_), x1(x1_), y1(y1_) {}
};

class Descriptor {
public:
    Box displayWindow;
    Box dataWindow;
    int bitDepth = 0;
    int layout = 0;

    Descriptor() = default;
    Descriptor(const Box& display, const Box& dataBox, int depth, int layoutCode)
        : displayWindow(display), dataWindow(dataBox), bitDepth(depth), layout(layoutCode)
    {}
    Descriptor(const Descriptor&) = default;
    Descriptor& operator=(const Descriptor&) = default;
    virtual ~Descriptor() = default;

    virtual void setLayout(int value) { layout = value; }
    virtual std::int64_t bytesPerRow() const { return bytesPerPixel() * width(); }

    int width() const { return dataWindow.x1 - dataWindow.x0; }
    int height() const { return dataWindow.y1 - dataWindow.y0; }
    int bytesPerChannel() const;
    // OutOfRange ("Image Pixel Type") for a layout outside 0 .. 7.
    int channels() const;
    std::int64_t bytesPerPixel() const;
    std::int64_t dataBytes() const;
    int maxValue() const;
    bool isInvalid() const;
};

class Image : public Descriptor, public QnRefCounter {
public:
    Image() = default;
    explicit Image(const Descriptor& d);
    Image(const Box& window, int depth, int layoutCode);
    Image(const Box& display, const Box& dataBox, int depth, int layoutCode);
    Image(const Image& other);
    Image& operator=(const Image& other);
    ~Image() override;

    Image& setDescriptor(const Descriptor& d);
    void allocate();
    void deallocate();
    // Null outside the data window or without a block.
    void* pixelAddress(int px, int py) const;
    // An image's layout changes only with its storage.
    void setLayout(int value) override;

    void* getData() const { return dataPointer_; }
    std::int64_t getByteLength() const { return byteLength_; }
    const QnRefPtr<DataHandle>& getBlock() const { return block_; }

    // Makes the texture share this image's pixels; WrongType when the pixel sizes differ.
    template <class S, class C> void toTexture(QnTexture<S, C>& texture) const;
    // Picks the texture type from the pixel type; false when nothing was done.
    bool toTexture(QnTexIndexer* texture) const;

private:
    void adoptStorage();

    QnRefPtr<DataHandle> block_;
    void* dataPointer_ = nullptr;
    std::int64_t byteLength_ = 0;
};

class ClipI : public QnRefCounter {
public:
    std::string name;
    int bitDepth = 0;
    int layout = 0;

    ClipI(const std::string& clipName, int depth, int layoutCode) : name(clipName), bitDepth(depth), layout(layoutCode)
    {}
    ~ClipI() override = default;
    virtual void setBitDepth(int value) { bitDepth = value; }
    virtual void setLayout(int value) { layout = value; }
    virtual double frameCount() const = 0;
    virtual double firstFrame() const = 0;
    virtual QnRefPtr<Image> getImage(double frame) const = 0;
    virtual Descriptor getDescriptor(double frame) const = 0;
    // Whether the clip can serve the frame now (a concrete clip's own notion of it).
    virtual bool isFrameAvailable(double frame) const = 0;
};

class ClipOfImages : public ClipI {
public:
    ClipOfImages(const std::string& clipName, int depth, int layoutCode) : ClipI(clipName, depth, layoutCode) {}

    // NullPointer for null, WrongType for another pixel type; the clip is then unchanged.
    void appendImage(const QnRefPtr<Image>& image);
    double frameCount() const override { return static_cast<double>(images_.size()); }
    double firstFrame() const override { return static_cast<double>(firstFrame_); }
    QnRefPtr<Image> getImage(double frame) const override;
    Descriptor getDescriptor(double frame) const override;

protected:
    std::vector<QnRefPtr<Image>> images_;
    int firstFrame_ = 0;
};

namespace detail {
[[noreturn]] void throwCastMismatch();
}

template <class S, class C> void Image::toTexture(QnTexture<S, C>& texture) const
{
    const std::int64_t p = bytesPerPixel();
    if (p != static_cast<std::int64_t>(sizeof(S)))
        detail::throwCastMismatch();
    texture.setData(width(), height(), block_);
    texture.setOrigin(dataWindow.x0, dataWindow.y0);
    texture.x.start = dataWindow.x0;
    texture.y.start = dataWindow.y0;
}

} // namespace Image
} // namespace Quennel
