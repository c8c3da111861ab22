#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Qir/Pixel.h"
#include "Qir/Rect.h"

namespace Quennel {
namespace Device {
class DeviceBase;
class MemoryHandle;
} // namespace Device
} // namespace Quennel

namespace Qir {
namespace Image {

using Box = Quennel::Math::Rect<std::int32_t>;

// Memory kinds cross this boundary as bare interned ids with fixed values.
enum MemoryKindId : std::uint32_t { eNoKind = 0, eBufferKind = 1, eTextureKind = 2 };

// What an image holds: its box (exclusive ends, absolute coordinates), its
// component count (1 to 4) and its sample type.
struct Info {
    Box box;
    std::int32_t components = 0;
    std::int32_t type = Pixel::eNone;

    Info() = default;
    Info(const Box& b, int comps, int dataType) : box(b), components(comps), type(dataType) {}
    Info(int x0, int y0, int x1, int y1, int comps, int dataType)
        : box(x0, y0, x1, y1), components(comps), type(dataType)
    {}

    int width() const { return box.width(); }
    int height() const { return box.height(); }
    // No pixels to speak of: an empty box, no components or no type.
    bool empty() const { return box.empty() || components <= 0 || type == Pixel::eNone; }
    std::size_t byteSize() const;

    friend bool operator==(const Info& a, const Info& b)
    {
        return a.box == b.box && a.components == b.components && a.type == b.type;
    }
    friend bool operator!=(const Info& a, const Info& b) { return !(a == b); }
};
// "[ x0, y0, x1, y1], Float32, 3 components"
std::ostream& operator<<(std::ostream& os, const Info& info);

// Allocation layout request. The default (1, 1, 0) is planar: each component
// a block of packed rows. A second field of 0 means 1.
struct LayoutSpec {
    std::int32_t order = 1, rowAlign = 1, flags = 0;
    LayoutSpec() = default;
    LayoutSpec(int a, int b, int c) : order(a), rowAlign(b == 0 ? 1 : b), flags(c) {}
};

// Addressing of one tile. Strides are in samples; byte strides follow from
// the sample size. The three opaque values are carried, not interpreted.
struct TileLayout {
    Box box;
    std::int32_t components = 0;
    std::int32_t type = Pixel::eNone;
    std::int32_t opaque[3] = {3, 1, 0};
    std::ptrdiff_t columnStride = 1, rowStride = 0, componentStride = 0;

    std::ptrdiff_t columnStrideBytes() const;
    std::ptrdiff_t rowStrideBytes() const;
    std::ptrdiff_t componentStrideBytes() const;
    // Bytes from the first sample to one past the last one addressed.
    std::size_t extentBytes() const;

    static TileLayout planar(const Box& box, int components, int type);
    static TileLayout packed(const Box& box, int components, int type);
};

using MemoryHandlePtr = boost::intrusive_ptr<Quennel::Device::MemoryHandle>;

// A layout over memory. data points at component 0 of the box's first pixel.
// memory may be null for a view over memory owned elsewhere (no device then).
struct Tile {
    TileLayout layout;
    MemoryHandlePtr memory;
    void* data = nullptr;

    Tile();
    Tile(const TileLayout& l, MemoryHandlePtr mem, void* first);
    Tile(const Tile&);
    Tile& operator=(const Tile&);
    ~Tile();
};

struct ImageImpl;

// Value handle over a counted image; copies share pixels. A default image is
// empty (no box, no components, no type, no device).
class Image {
public:
    Image();
    // Allocates on the device; throws when the device cannot provide the memory.
    Image(const Info& info, Quennel::Device::DeviceBase& device, const LayoutSpec& layoutSpec = LayoutSpec(),
          std::uint32_t flags = 0, std::uint32_t kind = eBufferKind);
    // Same, with an interned memory-kind atom (anything with id()).
    template <class Kind, class = decltype(std::declval<const Kind&>().id())>
    Image(const Info& info, Quennel::Device::DeviceBase& device, const LayoutSpec& layoutSpec, std::uint32_t flags,
          const Kind& kind)
        : Image(info, device, layoutSpec, flags, static_cast<std::uint32_t>(kind.id()))
    {}
    // A view of the tile's memory; no copy. Throws std::invalid_argument when
    // the layout reaches outside the tile's memory block.
    explicit Image(const Tile& tile, std::uint32_t kind = eBufferKind);

    const Info& info() const;
    const Box& box() const { return info().box; }
    int components() const { return info().components; }
    int dataType() const { return info().type; }
    bool empty() const { return info().empty(); }
    Quennel::Device::DeviceBase* device() const;
    const std::vector<Tile>& tiles() const;
    std::uint32_t memoryKind() const;
    std::uint32_t flags() const;
    // Edge colour for constant-edge reads (framework default 0, 0, 0, 0).
    const float* edgeColour() const;
    // Address of sample (x, y, c); null for an empty image.
    void* address(int x, int y, int c = 0) const;
    // Component 0 of the first pixel; null for an empty image.
    void* data() const;

    // Copies pixels from an image of equal info (any device, any layout).
    void copyFrom(const Image& src);
    // The contents on the device: this image when it is there already (or the
    // devices share memory), otherwise a copy.
    Image distributeTo(Quennel::Device::DeviceBase& device, std::uint32_t kind = eBufferKind) const;
    template <class Kind, class = decltype(std::declval<const Kind&>().id())>
    Image distributeTo(Quennel::Device::DeviceBase& device, const Kind& kind) const
    {
        return distributeTo(device, static_cast<std::uint32_t>(kind.id()));
    }
    // Same info on the device, pixels unset.
    Image makeLike(Quennel::Device::DeviceBase& device, std::uint32_t kind = eBufferKind) const;
    template <class Kind, class = decltype(std::declval<const Kind&>().id())>
    Image makeLike(Quennel::Device::DeviceBase& device, const Kind& kind) const
    {
        return makeLike(device, static_cast<std::uint32_t>(kind.id()));
    }
    // A view whose box is moved by offset: view(x, y) = this(x - dx, y - dy).
    Image translate(const Quennel::Math::Vec2i& offset) const;

    // Identity of the shared image (copies have the same one).
    const void* identity() const { return impl_.get(); }
    friend bool operator==(const Image& a, const Image& b) { return a.impl_ == b.impl_; }
    friend bool operator!=(const Image& a, const Image& b) { return a.impl_ != b.impl_; }

private:
    explicit Image(std::shared_ptr<const ImageImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const ImageImpl> impl_;
};

} // namespace Image
} // namespace Qir

namespace std {
// Images hash by identity: copies of one image hash alike.
template <> struct hash<Qir::Image::Image> {
    std::size_t operator()(const Qir::Image::Image& im) const noexcept
    {
        return std::hash<const void*>()(im.identity());
    }
};
} // namespace std
