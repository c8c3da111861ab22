/*
 * Describes pixel blocks by box, component count, sample type and strides, and wraps them in image
 * handles that share one state behind a shared pointer. A handle built from a tile first checks
 * that the layout fits its memory, then publishes the state as const; translating makes a new
 * state rather than editing the shared one. Strides count samples, not bytes, and become bytes
 * just where an address or size is needed. Pixel copies go through address(), so planar and packed
 * layouts can be mixed.
 */
#include "Qir/Image.h"

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "Device/qnDeviceMemory.h"
#include "Internal.h"

namespace Qir {
namespace Image {

std::size_t Info::byteSize() const
{
    // An empty box or no components must give 0 here, before signed sizes are cast to size_t,
    // where a negative one would become huge.
    if (box.empty() || components <= 0)
        return 0;
    return static_cast<std::size_t>(box.width()) * static_cast<std::size_t>(box.height()) *
           static_cast<std::size_t>(components) * Pixel::DataSize(type);
}

std::ostream& operator<<(std::ostream& os, const Info& info)
{
    return os << info.box << ", " << Pixel::DataEnumToString(info.type) << ", " << info.components << " components";
}

std::ptrdiff_t TileLayout::columnStrideBytes() const
{
    return columnStride * static_cast<std::ptrdiff_t>(Pixel::DataSize(type));
}
std::ptrdiff_t TileLayout::rowStrideBytes() const
{
    return rowStride * static_cast<std::ptrdiff_t>(Pixel::DataSize(type));
}
std::ptrdiff_t TileLayout::componentStrideBytes() const
{
    return componentStride * static_cast<std::ptrdiff_t>(Pixel::DataSize(type));
}

// Bytes from the first sample to the end of the last one, gaps between rows or planes included. A
// planar 4x3 box with 2 components has strides 1, 4 and 12, so the last sample is 3 + 8 + 12 = 23
// and the extent is 24 samples.
std::size_t TileLayout::extentBytes() const
{
    if (box.empty() || components <= 0)
        return 0;
    const std::ptrdiff_t last =
        (box.width() - 1) * columnStride + (box.height() - 1) * rowStride + (components - 1) * componentStride;
    return static_cast<std::size_t>(last + 1) * Pixel::DataSize(type);
}

TileLayout TileLayout::planar(const Box& box, int components, int type)
{
    TileLayout l;
    l.box = box;
    l.components = components;
    l.type = type;
    l.columnStride = 1;
    l.rowStride = box.width();
    // Widened before multiplying, so that a large plane does not overflow int.
    l.componentStride = static_cast<std::ptrdiff_t>(box.width()) * box.height();
    return l;
}

TileLayout TileLayout::packed(const Box& box, int components, int type)
{
    TileLayout l;
    l.box = box;
    l.components = components;
    l.type = type;
    l.columnStride = components;
    l.rowStride = static_cast<std::ptrdiff_t>(box.width()) * components;
    l.componentStride = 1;
    return l;
}

Tile::Tile() = default;
Tile::Tile(const TileLayout& l, MemoryHandlePtr mem, void* first) : layout(l), memory(std::move(mem)), data(first) {}
Tile::Tile(const Tile&) = default;
Tile& Tile::operator=(const Tile&) = default;
Tile::~Tile() = default;

namespace {
// Default images share this one state, so impl_ is not null and the accessors can dereference it
// unchecked. It has no tiles, which is what data() and address() test.
const std::shared_ptr<const ImageImpl>& emptyImpl()
{
    static const std::shared_ptr<const ImageImpl> e = std::make_shared<ImageImpl>();
    return e;
}
} // namespace

Image::Image() : impl_(emptyImpl()) {}

Image::Image(const Tile& tile, std::uint32_t kind)
{
    const TileLayout& l = tile.layout;
    if (l.components < 0 || l.components > 4)
        throw std::invalid_argument("Qir::Image: a tile has 1 to 4 components");
    // A tile without a memory handle skips the range check, as there is no block to measure it
    // against.
    if (tile.memory && !l.box.empty() && l.components > 0) {
        // A view must not address memory outside its block.
        const auto* first = static_cast<const std::uint8_t*>(tile.data);
        const auto* begin = static_cast<const std::uint8_t*>(tile.memory->data());
        if (first < begin || first + l.extentBytes() > begin + tile.memory->size())
            throw std::invalid_argument("Qir::Image: tile layout reaches outside its memory");
    }
    auto impl = std::make_shared<ImageImpl>();
    impl->info = Info(l.box, l.components, l.type);
    impl->tiles.push_back(tile);
    impl->device = detail::deviceOfHandle(tile.memory.get());
    impl->kind = kind;
    impl_ = std::move(impl);
}

const Info& Image::info() const { return impl_->info; }
Quennel::Device::DeviceBase* Image::device() const { return impl_->device; }
const std::vector<Tile>& Image::tiles() const { return impl_->tiles; }
std::uint32_t Image::memoryKind() const { return impl_->kind; }
std::uint32_t Image::flags() const { return impl_->flags; }
const float* Image::edgeColour() const { return impl_->edge; }

void* Image::data() const { return impl_->tiles.empty() ? nullptr : impl_->tiles.front().data; }

// Coordinates are in the frame of the box, not relative to its corner. In a packed 3-component
// tile 10 wide with its corner at (2, 0), sample (4, 1, 2) is at 2 * 3 + 1 * 30 + 2 = 38 samples
// from data.
void* Image::address(int x, int y, int c) const
{
    if (impl_->tiles.empty())
        return nullptr;
    const Tile& t = impl_->tiles.front();
    const TileLayout& l = t.layout;
    const std::ptrdiff_t off = (x - l.box.x0) * l.columnStride + (y - l.box.y0) * l.rowStride + c * l.componentStride;
    return static_cast<std::uint8_t*>(t.data) + off * static_cast<std::ptrdiff_t>(Pixel::DataSize(l.type));
}

// Stricter than copyPixels, which would quietly copy just the overlap of two different boxes.
void Image::copyFrom(const Image& src)
{
    if (src.info() != info()) {
        throw std::invalid_argument("Qir::Image::copyFrom: the images' infos differ");
    }
    if (empty())
        return;
    detail::copyPixels(src, *this);
}

Image Image::translate(const Quennel::Math::Vec2i& offset) const
{
    if (impl_->tiles.empty())
        return *this;
    // Tiles keep their data pointer, so no pixels are copied and writes show in both images. Both
    // boxes move together because address() subtracts the tile's corner: after a shift by 10, x =
    // 10 finds what x = 0 found before.
    auto impl = std::make_shared<ImageImpl>(*impl_);
    impl->info.box = impl->info.box.translated(offset.x, offset.y);
    for (Tile& t : impl->tiles)
        t.layout.box = t.layout.box.translated(offset.x, offset.y);
    return Image(std::shared_ptr<const ImageImpl>(std::move(impl)));
}

} // namespace Image

namespace detail {

void copyPixels(const Image::Image& src, const Image::Image& dst)
{
    const Image::Box box = src.box().intersect(dst.box());
    const int n = std::min(src.components(), dst.components());
    if (box.empty() || n <= 0 || src.dataType() != dst.dataType() || !src.data() || !dst.data())
        return;
    const Image::TileLayout& sl = src.tiles().front().layout;
    const Image::TileLayout& dl = dst.tiles().front().layout;
    const std::size_t sample = Pixel::DataSize(src.dataType());
    const bool rowsContiguous = sl.columnStride == 1 && dl.columnStride == 1;
    // Whole pixels can be moved at once only if neither side has further components between them.
    // Going from packed 4 to packed 3 components gives n = 3 and a source stride of 4, so it takes
    // the strided loop below.
    const bool pixelsPacked =
        sl.columnStride == n && dl.columnStride == n && sl.componentStride == 1 && dl.componentStride == 1;
    if (pixelsPacked) {
        // Goes row by row since the row strides may differ or the box may cover part of a row;
        // memmove allows for overlapping rows.
        for (int y = box.y0; y < box.y1; ++y)
            std::memmove(dst.address(box.x0, y), src.address(box.x0, y), sample * n * box.width());
        return;
    }
    for (int c = 0; c < n; ++c)
        for (int y = box.y0; y < box.y1; ++y) {
            if (rowsContiguous) {
                std::memmove(dst.address(box.x0, y, c), src.address(box.x0, y, c), sample * box.width());
                continue;
            }
            // Same sample size for both supported types: copy 4-byte words.
            const std::uint32_t* s = static_cast<const std::uint32_t*>(src.address(box.x0, y, c));
            std::uint32_t* d = static_cast<std::uint32_t*>(dst.address(box.x0, y, c));
            for (int x = 0; x < box.width(); ++x)
                d[x * dl.columnStride] = s[x * sl.columnStride];
        }
}

} // namespace detail
} // namespace Qir
