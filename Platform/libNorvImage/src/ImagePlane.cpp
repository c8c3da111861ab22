#include <Norv/Image/ImagePlane.h>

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
  std::shared_ptr<void> allocate(std::size_t bytes, float** data) override {
    std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    *data = static_cast<float*>(p);
    return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
  }
  const char* name() const override { return "host"; }
};

std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<PlaneMemoryProvider>& currentProvider() {
  static std::shared_ptr<PlaneMemoryProvider> p = std::make_shared<HostMemory>();
  return p;
}

} // namespace

void setPlaneMemoryProvider(std::shared_ptr<PlaneMemoryProvider> provider) {
  std::lock_guard<std::mutex> g(providerMutex());
  currentProvider() = provider ? std::move(provider) : std::make_shared<HostMemory>();
}

std::shared_ptr<PlaneMemoryProvider> planeMemoryProvider() {
  std::lock_guard<std::mutex> g(providerMutex());
  return currentProvider();
}

void RefCountedFloatBuffer::allocate(std::size_t floats) {
  if (floats > std::numeric_limits<std::size_t>::max() / sizeof(float)) throw std::bad_alloc();
  std::shared_ptr<PlaneMemoryProvider> provider = planeMemoryProvider();
  float* data = nullptr;
  std::shared_ptr<void> handle = provider->allocate(floats * sizeof(float), &data);
  if (!handle || !data) throw std::bad_alloc();
  std::memset(data, 0, floats * sizeof(float)); // whatever the provider, new planes read as zero
  handle_ = std::move(handle);
  provider_ = std::move(provider);
  data_ = data;
  size_ = floats;
}

void RefCountedFloatBuffer::allocate(const Box& box, int nComps, bool /*packed*/) {
  std::size_t w = static_cast<std::size_t>(std::max(box.w(), 0));
  std::size_t h = static_cast<std::size_t>(std::max(box.h(), 0));
  std::size_t n = static_cast<std::size_t>(std::max(nComps, 0));
  std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(float);
  if (w && (h > limit / w || (h && n > limit / (w * h)))) throw std::bad_alloc();
  allocate(w * h * n);
}

ImagePlane::ImagePlane(const Box& box, bool packed, const ChannelSet& channels, int nComps)
    : box_(box), channels_(channels),
      nComps_(nComps < 0 ? static_cast<int>(channels.size()) : nComps), packed_(packed) {
  if (box_.is_empty()) box_.set(box_.x(), box_.y(), std::max(box_.x(), box_.r()),
                                std::max(box_.y(), box_.t()));
}

ImagePlane::ImagePlane(const ImagePlane& o)
    : box_(o.box_), channels_(o.channels_), nComps_(o.nComps_), packed_(o.packed_) {
  std::shared_lock<std::shared_mutex> g(o.writeLock());
  buffer_ = o.buffer_;
}

ImagePlane& ImagePlane::operator=(const ImagePlane& o) {
  if (this == &o) return *this;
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

int ImagePlane::chanNo(Channel c) const {
  int k = channels_.chanNo(c);
  return k < nComps_ ? k : -1;
}

std::size_t ImagePlane::colStride() const { return packed_ ? nComps_ : 1; }
std::size_t ImagePlane::rowStride() const {
  return static_cast<std::size_t>(box_.w()) * (packed_ ? nComps_ : 1);
}
std::size_t ImagePlane::chanStride() const {
  return packed_ ? 1 : static_cast<std::size_t>(box_.w()) * box_.h();
}

void ImagePlane::makeWritable() {
  {
    std::shared_lock<std::shared_mutex> g(writeLock());
    if (!buffer_.isNull()) return;
  }
  std::unique_lock<std::shared_mutex> g(writeLock());
  if (buffer_.isNull()) buffer_.allocate(box_, nComps_, packed_); // another writer may have won
}

bool ImagePlane::writable() const {
  std::shared_lock<std::shared_mutex> g(writeLock());
  return !buffer_.isNull();
}

std::size_t ImagePlane::offset(int x, int y, int z) const {
  return static_cast<std::size_t>(x - box_.x()) * colStride() +
         static_cast<std::size_t>(y - box_.y()) * rowStride() +
         static_cast<std::size_t>(z) * chanStride();
}

float& ImagePlane::writableAt(int x, int y, int z) {
  if (!box_.contains(x, y) || z < 0 || z >= nComps_)
    throw std::out_of_range("pixel outside the plane"); // a stray write would corrupt memory
  makeWritable();
  return buffer_.getBuffer()[offset(x, y, z)];
}

float ImagePlane::at(int x, int y, int z) const {
  const float* d = buffer_.getBuffer();
  if (!d || !box_.contains(x, y) || z < 0 || z >= nComps_) return 0.f;
  return d[offset(x, y, z)];
}

void ImagePlane::fillZero() {
  makeWritable();
  if (buffer_.size()) std::memset(buffer_.getBuffer(), 0, buffer_.size() * sizeof(float));
}

void ImagePlane::copyIntersectionFrom(const ImagePlane& src) {
  Box b = Box::intersection(box_, src.box_);
  makeWritable();
  if (b.is_empty()) return;
  const float* s = src.readable();
  float* d = buffer_.getBuffer();
  for (Channel c : channels_) {
    int dz = chanNo(c), sz = src.chanNo(c);
    if (dz < 0) continue;
    for (int y = b.y(); y < b.t(); ++y) {
      float* drow = d + offset(b.x(), y, dz);
      if (sz < 0 || !s) {
        for (int x = 0; x < b.w(); ++x) drow[x * colStride()] = 0.f;
        continue;
      }
      const float* srow = s + src.offset(b.x(), y, sz);
      std::size_t ds = colStride(), ss = src.colStride();
      if (ds == 1 && ss == 1)
        std::memcpy(drow, srow, sizeof(float) * b.w());
      else
        for (int x = 0; x < b.w(); ++x) drow[x * ds] = srow[x * ss];
    }
  }
}

} // namespace Image
} // namespace Norv
