#pragma once
// The textures of a render as the rows read them: each one's pixels read once into float
// planes, and the host's filtered lookup (Iop::sample) over them, the same taps, weights and
// sums in the same order, without the host's per-call snapshot search and channel-set walk.

#include <Norv/Image/Box.h>
#include <Norv/Image/Channel.h>
#include <Norv/Image/Iop.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Norv {
namespace Image {
class Filter;
}
} // namespace Norv

namespace Ambrel {
namespace Ray {

class RayTexture {
public:
    // The op's pixels now, validated first, as Iop::sample would read them; null when the
    // op was aborted before all its rows were read.
    static std::unique_ptr<RayTexture> read(Norv::Image::Iop& image);

    // Iop::sample(cx, cy, w, h, filter, out) for the listed channels (count of them, none
    // twice): each is set, 0 where the texture lacks it. A null filter is the host's box over
    // the footprint.
    void sample(float cx, float cy, float w, float h, const Norv::Image::Filter* filter,
                const Norv::Image::Channel* channels, int count, Norv::Image::Pixel& out) const;
    // The same, always summed in the host's order (sample does so only where its faster
    // orders cannot tell which float the host's sum gives).
    void sampleInHostOrder(float cx, float cy, float w, float h, const Norv::Image::Filter* filter,
                           const Norv::Image::Channel* channels, int count, Norv::Image::Pixel& out) const;

private:
    struct PlaneFacts {
        bool uniform = false; // every value the same bits
        bool finite = false;
        float value = 0.0f;
        float maxAbs = 0.0f;
    };
    void lookup(float cx, float cy, float w, float h, const Norv::Image::Filter* filter,
                const Norv::Image::Channel* channels, int count, Norv::Image::Pixel& out, bool hostOrder) const;
    bool bounded(const Norv::Image::Channel* chans, const float* const* planes, int nc, int j0, int j1, const float* wy,
                 int used, const std::size_t* column, const float* columnWeight, double total,
                 Norv::Image::Pixel& out) const;

    Norv::Image::Box m_box;
    std::unique_ptr<float[]> m_values;
    std::vector<const float*> m_planes; // by channel number, null where the texture has none
    std::vector<PlaneFacts> m_facts;    // by channel number
};

// Every texture of one render, read when the scene build meets it (or by the first row that
// samples one it did not meet); cleared by the next scene build.
class RayTextureSet {
public:
    // The texture of the op, read now when it is new; null when an abort stopped the read
    // (nothing is kept, so a later call reads it again). Thread-safe.
    const RayTexture* find(Norv::Image::Iop* image);
    void clear();
    // Changes with every clear: a thread's remembered textures are stale after it.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    std::mutex m_mutex;
    std::map<const Norv::Image::Iop*, std::unique_ptr<RayTexture>> m_textures;
    std::atomic<uint64_t> m_generation{0};
};

// A render thread's last few textures, so that most samples take no lock.
class RayTextureCache {
public:
    const RayTexture* find(RayTextureSet& set, Norv::Image::Iop* image);

private:
    static constexpr int kSlots = 8;
    const Norv::Image::Iop* m_images[kSlots] = {};
    const RayTexture* m_textures[kSlots] = {};
    int m_next = 0;
    uint64_t m_generation = ~uint64_t(0);
};

} // namespace Ray
} // namespace Ambrel
