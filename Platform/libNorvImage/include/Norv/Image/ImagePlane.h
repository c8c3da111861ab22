#pragma once
// A plane of float pixels over a box and a channel set, one component per
// channel in ascending channel order. Layouts (strides in floats):
//   packed: column n, row w*n, component 1
//   planar: column 1, row w,   component w*h
// Rows run from the box's y upward. The buffer is allocated, zero-filled, on
// first write (makeWritable / writable*), under the plane's own write lock
// and testing again once it is held, so concurrent writers share one buffer.
// Copies of a plane share its buffer once it exists.
//
// Plane memory comes from the process's PlaneMemoryProvider: aligned host
// memory by default. The compute framework installs its own provider (its
// CPU device's memory) so that a framework image can hold a reference on a
// plane buffer's memory handle: call setPlaneMemoryProvider from a static
// initialiser of the library (src/QirPlaneMemory.cpp).
#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>

#include <cstddef>
#include <memory>
#include <shared_mutex>

namespace Norv {
namespace Image {

class PlaneMemoryProvider {
public:
    virtual ~PlaneMemoryProvider() = default;
    // Memory of `bytes` (64-byte aligned) or throws std::bad_alloc. Need not
    // be zeroed: the buffer zeros whatever its first writer does not cover.
    // The handle keeps the memory alive; its deleter frees it. `data` gets the
    // address.
    virtual std::shared_ptr<void> allocate(std::size_t bytes, float** data) = 0;
    virtual const char* name() const = 0;
};

// The provider used for new buffers; null restores the default one.
void setPlaneMemoryProvider(std::shared_ptr<PlaneMemoryProvider> provider);
std::shared_ptr<PlaneMemoryProvider> planeMemoryProvider();

class RefCountedFloatBuffer {
public:
    bool isNull() const { return !handle_; }
    bool hasNoMemory() const { return isNull(); }
    // Zero-filled box.w * box.h * nComps floats (layout only shapes the count).
    void allocate(const Box& box, int nComps, bool packed);
    void allocate(std::size_t floats);
    void release()
    {
        handle_.reset();
        data_ = nullptr;
        size_ = 0;
    }
    float* getBuffer() { return data_; }
    const float* getBuffer() const { return data_; }
    std::size_t size() const { return size_; } // floats
    // Opaque handle of the memory (see PlaneMemoryProvider) and its provider.
    const std::shared_ptr<void>& memoryHandle() const { return handle_; }
    const PlaneMemoryProvider* provider() const { return provider_.get(); }

private:
    friend class ImagePlane;
    // As allocate, contents undefined: for a writer that covers every sample.
    void allocateUninitialised(std::size_t floats);
    std::shared_ptr<void> handle_;
    std::shared_ptr<PlaneMemoryProvider> provider_;
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

class ImagePlane {
public:
    ImagePlane() = default;
    // nComps < 0: the channel count.
    ImagePlane(const Box& box, bool packed, const ChannelSet& channels, int nComps = -1);
    ImagePlane(const ImagePlane& o);
    ImagePlane& operator=(const ImagePlane& o);

    const Box& bounds() const { return box_; }
    const Box& box() const { return box_; }
    const ChannelSet& channels() const { return channels_; }
    int nComps() const { return nComps_; }
    bool packed() const { return packed_; }
    int width() const { return box_.w(); }
    int height() const { return box_.h(); }
    // Component of channel c, -1 when the plane lacks it.
    int chanNo(Channel c) const;

    std::size_t colStride() const;
    std::size_t rowStride() const;
    std::size_t chanStride() const;

    std::shared_mutex& writeLock() const { return *lock_; }
    // Allocates the buffer when it has none (thread-safe).
    void makeWritable();
    bool writable() const;
    RefCountedFloatBuffer& memory() { return buffer_; }
    const RefCountedFloatBuffer& memory() const { return buffer_; }
    float* writableData()
    {
        makeWritable();
        return buffer_.getBuffer();
    }
    const float* readable() const { return buffer_.getBuffer(); } // null before a write

    // Pixel (x, y) of component z in image coordinates. Writing outside the
    // box or the components throws std::out_of_range; reading there gives 0
    // (as does reading before the first write).
    float& writableAt(int x, int y, int z);
    float at(int x, int y, int z) const;
    // Zeros every sample (allocating if need be).
    void fillZero();
    // Copies the overlap of src's box and channels into this plane.
    void copyIntersectionFrom(const ImagePlane& src);
    // fillZero then copyIntersectionFrom, writing each sample once; large
    // copies run on the render threads.
    void assignIntersectionFrom(const ImagePlane& src);

private:
    std::size_t offset(int x, int y, int z) const;
    bool allocateIfNull(bool zeroed);
    void copyRows(const ImagePlane& src, const Box& b, int y0, int y1);
    void zeroOutside(const Box& b);
    Box box_;
    ChannelSet channels_;
    int nComps_ = 0;
    bool packed_ = true;
    RefCountedFloatBuffer buffer_;
    std::unique_ptr<std::shared_mutex> lock_ = std::make_unique<std::shared_mutex>();
};

} // namespace Image
} // namespace Norv
