/*
 * Gives each render thread a context of its own, found by thread id, and sums up what the threads
 * counted in them. A lookup walks a lock-free linked list of slots first and turns to a
 * mutex-guarded overflow container once the fixed slots are used up. A context is created on its
 * thread's first request, is marked unprepared between renders, and is deleted by the release or
 * the destructor. The totals take in the prepared contexts alone, and the report writer turns
 * their microsecond counters into seconds.
 */
#include <RayRender/RayRenderContext.h>

#include <sys/time.h>

#include <ios>

namespace Ambrel {
namespace Ray {

namespace {
std::atomic<uint64_t> g_clockReads{0};
} // namespace

RenderContext::RenderContext()
{
    shaderIgnoreList.count = 0;
    for (auto& entry : rayStack)
        entry.ignoreList.count = 0;
}

int64_t ScopedTimer::now()
{
    // Relaxed order is enough, since the count guards no other data.
    g_clockReads.fetch_add(1, std::memory_order_relaxed);
    timeval tv;
    gettimeofday(&tv, nullptr);
    // The seconds are widened before the multiplication so that it runs in 64 bits: 2 s and 500 us
    // give 2000500.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

uint64_t ScopedTimer::clockReads() { return g_clockReads.load(std::memory_order_relaxed); }

RenderContextList::RenderContextList() = default;

RenderContextList::~RenderContextList()
{
    for (Slot& slot : m_slots) {
        delete slot.context;
        slot.context = nullptr;
    }
    for (Slot& slot : m_overflow)
        delete slot.context;
}

RenderContext* RenderContextList::find()
{
    const pthread_t self = pthread_self();
    // The acquire pairs with the release in contextFor(), so a slot seen here already has its
    // thread, context and next filled in.
    for (Slot* s = m_head.load(std::memory_order_acquire); s; s = s->next)
        if (pthread_equal(s->thread, self))
            return s->context;
    // Overflow entries are added only after the counter has reached kSlots, so below that the
    // mutex need not be taken.
    if (m_counter.load(std::memory_order_acquire) < kSlots)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_overflowMutex);
    for (Slot& s : m_overflow)
        if (pthread_equal(s.thread, self))
            return s.context;
    return nullptr;
}

RenderContext* RenderContextList::contextFor()
{
    if (RenderContext* c = find())
        return c;
    const pthread_t self = pthread_self();
    // Claim a slot only while one is left, so that no index past the last is handed out.
    uint32_t index = m_counter.load(std::memory_order_relaxed);
    // A failed exchange reloads index, so the limit is tested again each round. When two threads
    // race for the last slot, one gets kSlots - 1 and the other leaves with kSlots for the
    // overflow.
    while (index < kSlots && !m_counter.compare_exchange_weak(index, index + 1, std::memory_order_acq_rel)) {
    }
    if (index >= kSlots) {
        std::lock_guard<std::mutex> lock(m_overflowMutex);
        for (Slot& s : m_overflow)
            if (pthread_equal(s.thread, self))
                return s.context;
        // The context is a separate allocation, so the pointer handed out does not depend on where
        // the container keeps its entries.
        m_overflow.push_back(Slot{self, new RenderContext, nullptr});
        return m_overflow.back().context;
    }
    Slot& slot = m_slots[index];
    slot.thread = self;
    slot.context = new RenderContext;
    Slot* head = m_head.load(std::memory_order_relaxed);
    // The slot is linked last, with its fields complete. A failed exchange refreshes head, so next
    // has to be set again before each attempt.
    do {
        slot.next = head;
    } while (!m_head.compare_exchange_weak(head, &slot, std::memory_order_release, std::memory_order_relaxed));
    return slot.context;
}

template <typename F> void RenderContextList::forEachContext(F f) const
{
    const uint32_t used = std::min(m_counter.load(), kSlots);
    for (uint32_t i = 0; i < used; ++i)
        if (m_slots[i].context)
            f(*m_slots[i].context);
    std::lock_guard<std::mutex> lock(m_overflowMutex);
    for (const Slot& s : m_overflow)
        f(*s.context);
}

void RenderContextList::clearPrepared()
{
    forEachContext([](RenderContext& c) { c.prepared = false; });
}

void RenderContextList::release()
{
    // Pointers handed out by contextFor() dangle from here on, so no thread may still be rendering
    // with one.
    for (Slot* s = m_head.load(); s; s = s->next) {
        delete s->context;
        s->context = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_overflowMutex);
        for (Slot& s : m_overflow)
            delete s.context;
        m_overflow.clear();
    }
    m_head.exchange(nullptr);
    m_counter.exchange(0);
}

RenderStatistics RenderContextList::totals() const
{
    RenderStatistics t;
    forEachContext([&t](const RenderContext& c) {
        if (!c.prepared)
            return;
        // Works on a copy: the thread count added below must not stay in the context, or a second
        // call would count it again.
        RenderStatistics s = c.statistics;
        if (s[StatLines] > 0)
            s[StatThreads] += 1;
        for (int i = 0; i < StatCount; ++i)
            t[i] += s[i];
    });
    return t;
}

std::size_t RenderContextList::overflowUsed() const
{
    std::lock_guard<std::mutex> lock(m_overflowMutex);
    return m_overflow.size();
}

void writeStatistics(std::ostream& out, const std::string& nodeName, const RenderStatistics& t)
{
    // Labels and counters are paired by index, and the loop below has their number, 11, written
    // out; all three must change together.
    static const char* const timeLabels[] = {
        "Render Time[sec]: ",
        "  Ray Trace Time[sec]: ",
        "    Intersection Time[sec]: ",
        "    Interpolation Time[sec]: ",
        "    Shading Time[sec]: ",
        "      Texture Sampling Time[sec]: ",
        "    BRDF building Time[sec]: ",
        "    BRDF lighting Time[sec]: ",
        "      BRDF transmission Time[sec]: ",
        "    BRDF sampling Time[sec]: ",
        "Generate Render Primitive Time[sec]: ",
    };
    static const int timeCounters[] = {StatRender,        StatRayTrace,        StatIntersection,
                                       StatInterpolation, StatShading,         StatTextureSampling,
                                       StatBRDFBuilding,  StatBRDFLighting,    StatBRDFTransmission,
                                       StatBRDFSampling,  StatRenderPrimitives};
    out << std::endl;
    out << std::string(64, '=') << std::endl;
    out << "RayRender Statistics(" << nodeName << ")" << std::endl;
    out << std::endl;
    out << std::endl;
    const std::streamsize precision = out.precision(4);
    out.setf(std::ios::fixed, std::ios::floatfield);
    out << "Scene Objects Count: " << t[StatSceneObjects] << std::endl;
    out << "Render Lines Count: " << t[StatLines] << std::endl;
    out << "Render Pixel Count: " << t[StatPixels] << std::endl;
    out << "Render Thread Count: " << t[StatThreads] << std::endl;
    for (int i = 0; i < 11; ++i)
        out << timeLabels[i] << static_cast<double>(t[timeCounters[i]]) * 1e-6 << std::endl;
    out << std::endl;
    out << std::string(64, '-') << std::endl;
    out.unsetf(std::ios::floatfield);
    out.precision(precision);
    out << std::endl;
    out << std::endl;
}

} // namespace Ray
} // namespace Ambrel
