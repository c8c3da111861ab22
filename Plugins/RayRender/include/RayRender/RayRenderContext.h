#pragma once

// What each render thread works in: its shading states, hit records, random generator,
// closure arena, ray stack, shading accumulator and statistics, found by thread in a
// lock-free list of 128 slots. Statistics are counted and timed only when the operator is
// verbose (QN_RAYRENDER_VERBOSE); otherwise no clock is read.

#include <RayRender/RayTexture.h>

#include <Norv/Image/Iop.h>
#include <Ray/qnRayCamera.h>
#include <Ray/qnRayClosure.h>
#include <Ray/qnRayGeometry.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class Filter;
}
} // namespace Norv

namespace Ambrel {
namespace Ray {

class RayRender;

// The operator's output channel triples, one map per triple.
struct ChannelGroupList {
    static constexpr uint32_t kCapacity = 128;
    const Quennel::Ray::ChannelMap* maps[kCapacity] = {};
    uint32_t count = 0;
    int32_t channelCount = 0;
    Norv::Image::ChannelSet channels;
};

// The current hit and the calling thread's resources, as the shading context sees them.
struct ShadingState {
    Quennel::Ray::Intersection* hit = nullptr;
    Quennel::Ray::MemoryArena* arena = nullptr;
    std::mt19937* random = nullptr;
    RayRender* engine = nullptr;
    Norv::Image::InterestRatchet* interestRatchet = nullptr;
    const ChannelGroupList* colourGroups = nullptr;
    Norv::Image::Filter* filter = nullptr;
    Norv::Image::Pixel* accumulator = nullptr;
    // A texture sample's pixel, reused: a Pixel is 4 KB to clear. Null: one on the stack.
    Norv::Image::Pixel* texturePixel = nullptr;
    // The render's textures and this thread's last few of them; null: the host samples.
    RayTextureSet* textures = nullptr;
    RayTextureCache* textureCache = nullptr;
    // The accumulator's channels as a list (empty: the host samples into it).
    const std::vector<Norv::Image::Channel>* accumulatorChannels = nullptr;
    Quennel::Ray::IgnoreList* shaderIgnoreList = nullptr;
    Quennel::Ray::RayDifferential* currentRay = nullptr;
    ShadingState* second = nullptr;
};

// Counters in report order.
enum RenderStatistic : int {
    StatThreads = 0,
    StatSceneObjects,
    StatLines,
    StatPixels,
    StatRender,
    StatRayTrace,
    StatTextureSampling,
    StatRenderPrimitives,
    StatIntersection,
    StatInterpolation,
    StatShading,
    StatBRDFBuilding,
    StatBRDFLighting,
    StatBRDFTransmission,
    StatBRDFSampling,
    StatCount
};

// Counts and times in microseconds.
struct RenderStatistics {
    int64_t counters[StatCount] = {};
    int64_t& operator[](int i) { return counters[i]; }
    int64_t operator[](int i) const { return counters[i]; }
};

struct RenderContext {
    static constexpr uint64_t kArenaBlockSize = 32768;
    static constexpr int kRayStackSize = 100;
    static constexpr uint32_t kSeed = 5489;

    RenderContext();
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    bool prepared = false;
    ShadingState stateA;
    ShadingState stateB;
    std::mt19937 random{kSeed};
    Quennel::Ray::Intersection hitA;
    Quennel::Ray::Intersection hitB;
    Norv::Image::Pixel accumulator;
    // The engine's per-pixel sums by channel number.
    Norv::Image::Pixel pixel;
    Norv::Image::Pixel texturePixel;
    RayTextureCache textureCache;
    std::vector<Norv::Image::Channel> accumulatorChannels;
    Quennel::Ray::IgnoreList shaderIgnoreList;
    Quennel::Ray::MemoryArena arena{kArenaBlockSize};
    Quennel::Ray::RayDifferential rayStack[kRayStackSize];
    // Per stack entry, for a continuation through a transparent surface: the instance it left and
    // a distance just past that surface. A hit of the same instance no farther, facing the same
    // way, is the same surface again, in a neighbouring triangle's tolerance strip.
    const Quennel::Ray::IInstance* leftInstance[kRayStackSize] = {};
    float leftUntil[kRayStackSize] = {};
    bool leftFacing[kRayStackSize] = {}; // the ray ran along the left surface's face normal
    RenderStatistics statistics;
};

// Adds the microseconds it lives to a counter; with a null counter it does nothing.
class ScopedTimer {
public:
    explicit ScopedTimer(int64_t* counter) : m_counter(counter), m_start(counter ? now() : 0) {}
    ~ScopedTimer() { stop(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    void stop()
    {
        if (m_counter)
            *m_counter += now() - m_start;
        m_counter = nullptr;
    }

    // Wall clock in microseconds (gettimeofday).
    static int64_t now();
    // How often the clock has been read in this process.
    static uint64_t clockReads();

private:
    int64_t* m_counter;
    int64_t m_start;
};

// One slot per thread that renders or builds the scene between two releases. Lookup and
// creation take no lock; a thread past the 128 slots gets its context from an overflow list
// under a mutex. clearPrepared, release and the destructor run while no thread renders.
class RenderContextList {
public:
    static constexpr uint32_t kSlots = 128;

    RenderContextList();
    ~RenderContextList();
    RenderContextList(const RenderContextList&) = delete;
    RenderContextList& operator=(const RenderContextList&) = delete;

    // The calling thread's context, or null.
    RenderContext* find();
    // The calling thread's context, created when missing.
    RenderContext* contextFor();
    void clearPrepared();
    // Deletes every context; the list is empty afterwards.
    void release();
    // Totals over the prepared contexts; the thread count counts those that rendered a row.
    RenderStatistics totals() const;

    uint32_t slotsUsed() const { return m_counter.load(); }
    std::size_t overflowUsed() const;

private:
    struct Slot {
        pthread_t thread{};
        RenderContext* context = nullptr;
        Slot* next = nullptr;
    };

    template <typename F> void forEachContext(F f) const;

    std::atomic<Slot*> m_head{nullptr};
    std::atomic<uint32_t> m_counter{0};
    Slot m_slots[kSlots];
    mutable std::mutex m_overflowMutex;
    std::deque<Slot> m_overflow;
};

// The report block of a render's totals, as standard output receives it.
void writeStatistics(std::ostream& out, const std::string& nodeName, const RenderStatistics& totals);

} // namespace Ray
} // namespace Ambrel
