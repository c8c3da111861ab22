/*
 * Stores the pixels of an image plane and copies them between planes of different boxes, layouts
 * and channels. Memory comes from a replaceable provider, and a plane gets its buffer on the first
 * write; until then it reads as zero. Strides hide the packed or planar layout from the copy and
 * fill code, which splits large jobs over the render threads. Each plane's write lock guards the
 * making and copying of its buffer, not the pixel values.
 */
#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>

#include "RenderThreads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

namespace Norv {
namespace Image {

namespace {

class HostMemory : public PlaneMemoryProvider {
public:
    std::shared_ptr<void> allocate(std::size_t bytes, float** data) override
    {
        // aligned_alloc wants a size that is a multiple of the alignment, so bytes are rounded up
        // to 64: 100 becomes 128, and 0 becomes 64 so that an empty plane still gets a valid
        // pointer.
        std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
        void* p = std::aligned_alloc(64, rounded);
        if (!p)
            throw std::bad_alloc();
        *data = static_cast<float*>(p);
        return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
    }
    const char* name() const override { return "host"; }
};

std::mutex& providerMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<PlaneMemoryProvider>& currentProvider()
{
    static std::shared_ptr<PlaneMemoryProvider> p = std::make_shared<HostMemory>();
    return p;
}

} // namespace

void setPlaneMemoryProvider(std::shared_ptr<PlaneMemoryProvider> provider)
{
    std::lock_guard<std::mutex> g(providerMutex());
    // Null restores host memory. Buffers made earlier hold their own reference to the provider
    // they came from, so a swap does not affect them.
    currentProvider() = provider ? std::move(provider) : std::make_shared<HostMemory>();
}

std::shared_ptr<PlaneMemoryProvider> planeMemoryProvider()
{
    std::lock_guard<std::mutex> g(providerMutex());
    return currentProvider();
}

namespace {

std::size_t planeFloats(const Box& box, int nComps)
{
    std::size_t w = static_cast<std::size_t>(std::max(box.w(), 0));
    std::size_t h = static_cast<std::size_t>(std::max(box.h(), 0));
    std::size_t n = static_cast<std::size_t>(std::max(nComps, 0));
    std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(float);
    // Divides instead of multiplying, because the product itself could wrap round and give a
    // buffer that is too small. Negative sizes were turned into 0 above and give an empty plane.
    if (w && (h > limit / w || (h && n > limit / (w * h))))
        throw std::bad_alloc();
    return w * h * n;
}

// Below these many floats a copy or a zero fill is not worth waking the
// render threads (fills are larger: a stripe's own buffer stays serial).
constexpr std::size_t kParallelCopyFloats = std::size_t(1) << 20;
constexpr std::size_t kParallelZeroFloats = std::size_t(1) << 23;

// Fresh memory is mostly page faults on first touch, which threads share.
void zeroFloats(float* d, std::size_t n)
{
    int parts = n < kParallelZeroFloats ? 1 : renderThreads();
    if (parts <= 1) {
        std::memset(d, 0, n * sizeof(float));
        return;
    }
    // Rounded up so that the parts cover everything: 10,000,001 floats in 8 parts give 1,250,001
    // each, and the last part is cut to 1,249,994 by the min below.
    std::size_t per = (n + parts - 1) / parts;
    parallelRange(
        0, parts,
        [&](int i) {
            std::size_t b = std::min(n, i * per);
            std::memset(d + b, 0, (std::min(n, b + per) - b) * sizeof(float));
        },
        nullptr);
}

} // namespace

void RefCountedFloatBuffer::allocateUninitialised(std::size_t floats)
{
    if (floats > std::numeric_limits<std::size_t>::max() / sizeof(float))
        throw std::bad_alloc();
    std::shared_ptr<PlaneMemoryProvider> provider = planeMemoryProvider();
    float* data = nullptr;
    // The members change only once both the handle and the pointer have arrived, so a failed
    // allocation leaves the old buffer in place.
    std::shared_ptr<void> handle = provider->allocate(floats * sizeof(float), &data);
    if (!handle || !data)
        throw std::bad_alloc();
    // Replacing the handle before the provider lets go of the old memory while its provider is
    // still held.
    handle_ = std::move(handle);
    provider_ = std::move(provider);
    data_ = data;
    size_ = floats;
}

void RefCountedFloatBuffer::allocate(std::size_t floats)
{
    allocateUninitialised(floats);
    zeroFloats(data_, floats); // whatever the provider, new planes read as zero
}

void RefCountedFloatBuffer::allocate(const Box& box, int nComps, bool /*packed*/)
{
    allocate(planeFloats(box, nComps));
}

ImagePlane::ImagePlane(const Box& box, bool packed, const ChannelSet& channels, int nComps)
    : box_(box), channels_(channels), nComps_(nComps < 0 ? static_cast<int>(channels.size()) : nComps), packed_(packed)
{
    // An inverted box is pulled up to zero size, so x 5 with r 2 becomes r 5. A negative width
    // would wrap in the unsigned strides.
    if (box_.is_empty())
        box_.set(box_.x(), box_.y(), std::max(box_.x(), box_.r()), std::max(box_.y(), box_.t()));
}

ImagePlane::ImagePlane(const ImagePlane& o)
    : box_(o.box_), channels_(o.channels_), nComps_(o.nComps_), packed_(o.packed_)
{
    // Another thread may be making the source's buffer under the exclusive lock, so the copy waits
    // for it.
    std::shared_lock<std::shared_mutex> g(o.writeLock());
    buffer_ = o.buffer_;
}

ImagePlane& ImagePlane::operator=(const ImagePlane& o)
{
    if (this == &o)
        return *this;
    // The source's buffer goes through a local so that the two locks are not held together; two
    // planes assigned to each other at the same time then cannot deadlock.
    RefCountedFloatBuffer b;
    {
        std::shared_lock<std::shared_mutex> g(o.writeLock());
        b = o.buffer_;
    }
    std::unique_lock<std::shared_mutex> g(writeLock());
    box_ = o.box_;
    channels_ = o.channels_;
    nComps_ = o.nComps_;
    packed_ = o.packed_;
    buffer_ = std::move(b);
    return *this;
}

int ImagePlane::chanNo(Channel c) const
{
    int k = channels_.chanNo(c);
    // A plane may have fewer components than channels: with nComps_ 3, the channel at position 3
    // has no samples and gets -1.
    return k < nComps_ ? k : -1;
}

// Strides count floats, not bytes. A 10 by 5 box with 4 components has column, row and channel
// strides of 4, 40 and 1 when packed, and 1, 10 and 50 when planar.
std::size_t ImagePlane::colStride() const { return packed_ ? nComps_ : 1; }
std::size_t ImagePlane::rowStride() const { return static_cast<std::size_t>(box_.w()) * (packed_ ? nComps_ : 1); }
std::size_t ImagePlane::chanStride() const { return packed_ ? 1 : static_cast<std::size_t>(box_.w()) * box_.h(); }

void ImagePlane::makeWritable() { allocateIfNull(true); }

// True when this call made the buffer (unzeroed unless `zeroed`).
bool ImagePlane::allocateIfNull(bool zeroed)
{
    {
        // The shared lock covers the common case of a buffer that exists. The test is repeated
        // under the exclusive lock, since another thread may make the buffer between the two.
        std::shared_lock<std::shared_mutex> g(writeLock());
        if (!buffer_.isNull())
            return false;
    }
    std::unique_lock<std::shared_mutex> g(writeLock());
    if (!buffer_.isNull())
        return false; // another writer won
    if (zeroed)
        buffer_.allocate(box_, nComps_, packed_);
    else
        buffer_.allocateUninitialised(planeFloats(box_, nComps_));
    return true;
}

bool ImagePlane::writable() const
{
    std::shared_lock<std::shared_mutex> g(writeLock());
    return !buffer_.isNull();
}

std::size_t ImagePlane::offset(int x, int y, int z) const
{
    // Coordinates are relative to the box's corner and must lie inside it, as a negative
    // difference would wrap. In a planar 10 by 5 box starting at (2, 3), the sample (4, 4, 1) is
    // at 2 + 10 + 50 = 62.
    return static_cast<std::size_t>(x - box_.x()) * colStride() + static_cast<std::size_t>(y - box_.y()) * rowStride() +
           static_cast<std::size_t>(z) * chanStride();
}

float& ImagePlane::writableAt(int x, int y, int z)
{
    if (!box_.contains(x, y) || z < 0 || z >= nComps_)
        throw std::out_of_range("pixel outside the plane"); // a stray write would corrupt memory
    makeWritable();
    return buffer_.getBuffer()[offset(x, y, z)];
}

float ImagePlane::at(int x, int y, int z) const
{
    // A plane without a buffer and a position outside it both read as 0, so reading does not
    // allocate.
    const float* d = buffer_.getBuffer();
    if (!d || !box_.contains(x, y) || z < 0 || z >= nComps_)
        return 0.f;
    return d[offset(x, y, z)];
}

void ImagePlane::fillZero()
{
    if (allocateIfNull(true))
        return; // a new buffer is zeroed already
    zeroFloats(buffer_.getBuffer(), buffer_.size());
}

void ImagePlane::copyIntersectionFrom(const ImagePlane& src)
{
    // Samples outside the overlap keep their values, unlike in assignIntersectionFrom(), which
    // zeroes them.
    Box b = Box::intersection(box_, src.box_);
    makeWritable();
    if (!b.is_empty())
        copyRows(src, b, b.y(), b.t());
}

void ImagePlane::copyRows(const ImagePlane& src, const Box& b, int y0, int y1)
{
    // Channels are matched by identity, not by component position, so the planes may order them
    // differently. The buffer must exist already and b must lie in both boxes. No lock is taken,
    // so parallel callers need separate row ranges.
    const float* s = src.readable();
    float* d = buffer_.getBuffer();
    std::size_t ds = colStride(), ss = src.colStride();
    for (Channel c : channels_) {
        int dz = chanNo(c), sz = src.chanNo(c);
        if (dz < 0)
            continue;
        for (int y = y0; y < y1; ++y) {
            float* drow = d + offset(b.x(), y, dz);
            // A channel the source lacks, or a source without a buffer, is written as zero, so
            // that old values do not stay in the overlap.
            if (sz < 0 || !s) {
                for (int x = 0; x < b.w(); ++x)
                    drow[x * ds] = 0.f;
                continue;
            }
            const float* srow = s + src.offset(b.x(), y, sz);
            // Samples lie next to each other in both planes when planar or single-component, so a
            // whole row can be copied at once.
            if (ds == 1 && ss == 1)
                std::memcpy(drow, srow, sizeof(float) * b.w());
            else
                for (int x = 0; x < b.w(); ++x)
                    drow[x * ds] = srow[x * ss];
        }
    }
}

// Zeros every sample that copyRows over b leaves alone.
void ImagePlane::zeroOutside(const Box& b)
{
    float* d = buffer_.getBuffer();
    std::size_t covered = std::min<std::size_t>(channels_.size(), static_cast<std::size_t>(nComps_));
    // A component without a channel is skipped by copyRows(), even inside b, so here the whole
    // buffer is cleared.
    if (b.is_empty() || covered < static_cast<std::size_t>(nComps_)) {
        zeroFloats(d, buffer_.size());
        return;
    }
    // Packed: one plane of w*n-float rows; planar: one w-float plane per component.
    std::size_t scale = colStride(), row = rowStride();
    // These are float offsets. In a packed 10-wide box at x 0 with 4 components, a b from 2 to 8
    // gives left 8, right 32 and row 40, so 8 floats are cleared at either end of a row.
    std::size_t left = static_cast<std::size_t>(b.x() - box_.x()) * scale;
    std::size_t right = static_cast<std::size_t>(b.r() - box_.x()) * scale;
    std::size_t below = static_cast<std::size_t>(b.y() - box_.y()) * row;
    std::size_t above = static_cast<std::size_t>(b.t() - box_.y()) * row;
    std::size_t rows = static_cast<std::size_t>(box_.h()) * row;
    int planes = packed_ ? 1 : nComps_;
    for (int z = 0; z < planes; ++z) {
        float* p = d + static_cast<std::size_t>(z) * (packed_ ? 0 : chanStride());
        std::memset(p, 0, below * sizeof(float));
        std::memset(p + above, 0, (rows - above) * sizeof(float));
        if (left == 0 && right == row)
            continue;
        for (std::size_t r = below; r < above; r += row) {
            std::memset(p + r, 0, left * sizeof(float));
            std::memset(p + r + right, 0, (row - right) * sizeof(float));
        }
    }
}

void ImagePlane::assignIntersectionFrom(const ImagePlane& src)
{
    if (&src == this || (src.readable() && src.readable() == readable())) {
        fillZero(); // same memory: zeroing it zeroes the source too
        return;
    }
    Box b = Box::intersection(box_, src.box_);
    // The buffer may start unzeroed because zeroOutside() and copyRows() together write all its
    // samples. Dropping either one would leave garbage in a new plane.
    allocateIfNull(false);
    zeroOutside(b);
    if (b.is_empty())
        return;
    std::size_t floats = static_cast<std::size_t>(b.w()) * b.h() * std::max(nComps_, 1);
    // Using more bands than threads evens out the load. The count is capped at the row count, so a
    // small overlap does not get bands without rows from the start.
    int bands = floats < kParallelCopyFloats ? 1 : std::min(b.h(), renderThreads() * 4);
    if (bands <= 1) {
        copyRows(src, b, b.y(), b.t());
        return;
    }
    // 100 rows in 32 bands round up to 4 rows a band, so 25 bands do the work and the last 7 start
    // at or past the end, where copyRows() loops over nothing.
    int per = (b.h() + bands - 1) / bands;
    parallelRange(
        0, bands,
        [&](int i) {
            int y0 = b.y() + i * per;
            copyRows(src, b, y0, std::min(b.t(), y0 + per));
        },
        nullptr);
}

} // namespace Image
} // namespace Norv
