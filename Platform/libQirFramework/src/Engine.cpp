// The CPU engine: runs a kernel body over a region in row bands on a oneTBB
// arena. Bands depend only on the region, so reductions combine their
// partial states in the same order for any thread count.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <pthread.h>

#include "Internal.h"
#include "Qir/AllowedCpus.h"
#include "Qir/Testing.h"

namespace Qir {
namespace detail {
namespace {

constexpr long kBandSamples = 16384; // samples per band and component
// Smaller runs stay on the caller's thread: waking the pool costs more than
// it gives (samples with their cost counted).
constexpr long kInlineSamples = 262144;

// Names the scheduler's threads as they join an arena, so that /proc, top and a debugger
// show how many workers the pool has.
class WorkerNames : public tbb::task_scheduler_observer {
public:
    explicit WorkerNames(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    ~WorkerNames() override { observe(false); }
    void on_scheduler_entry(bool worker) override
    {
        if (worker)
            pthread_setname_np(pthread_self(), "qir worker");
    }
};

// Read on every large run without a lock. A test changing the thread count
// makes a new arena and keeps the old one alive for runs still inside it.
struct Arena {
    std::mutex mutex;
    std::atomic<tbb::task_arena*> current{nullptr};
    std::atomic<int> threads{0};
    std::vector<std::unique_ptr<tbb::task_arena>> all;
    std::vector<std::unique_ptr<WorkerNames>> names;
    // Lifts the scheduler's own limit (the CPUs the process may use) when a larger count was
    // asked for; without it the extra workers are refused with a warning.
    std::unique_ptr<tbb::global_control> limit;
};

Arena& arenaState()
{
    static Arena* a = new Arena();
    return *a;
}

} // namespace

int defaultCpuThreads()
{
    if (const char* env = std::getenv("QIR_CPU_THREADS")) {
        const int n = std::atoi(env);
        if (n > 0)
            return n;
    }
    return Qir::allowedCpuCount();
}

namespace {

// Runs with the arena mutex held.
tbb::task_arena* installArena(Arena& a, int threads)
{
    a.limit.reset();
    if (threads > tbb::this_task_arena::max_concurrency())
        a.limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                        static_cast<std::size_t>(threads));
    a.all.push_back(std::make_unique<tbb::task_arena>(threads));
    a.names.push_back(std::make_unique<WorkerNames>(*a.all.back()));
    a.threads.store(threads);
    a.current.store(a.all.back().get(), std::memory_order_release);
    return a.all.back().get();
}

tbb::task_arena* sharedArena(int& threads)
{
    Arena& a = arenaState();
    tbb::task_arena* arena = a.current.load(std::memory_order_acquire);
    if (!arena) {
        std::lock_guard<std::mutex> lock(a.mutex);
        arena = a.current.load();
        if (!arena)
            arena = installArena(a, defaultCpuThreads());
    }
    threads = a.threads.load(std::memory_order_relaxed);
    return arena;
}

// A run of bands [begin, begin + size) that its thread takes from the front
// and others from the back; taken holds both counts (front in the high half).
struct alignas(64) Chunk {
    std::atomic<std::uint64_t> taken{0};
    int begin = 0, size = 0;
    // The next band from that end, or -1 once every band is taken.
    int take(bool front)
    {
        std::uint64_t s = taken.load(std::memory_order_relaxed);
        for (;;) {
            const int f = static_cast<int>(s >> 32), b = static_cast<int>(s & 0xffffffffu);
            if (f + b >= size)
                return -1;
            const std::uint64_t n = front ? s + (std::uint64_t(1) << 32) : s + 1;
            if (taken.compare_exchange_weak(s, n, std::memory_order_relaxed))
                return front ? begin + f : begin + size - 1 - b;
        }
    }
};

// Planar copy of an image whose samples are not one column apart.
struct Staged {
    std::vector<std::uint32_t> samples;
    Image::Image* image = nullptr;
    bool written = false;
    // Written at a place other than the last, or by a kernel whose region is
    // another image's box (scatters): the run's region and component range
    // do not bound its writes, so the whole image goes back.
    bool writtenWhole = false;
};

Cpu::BoundImage bindPlanar(const Image::Image& im, void* base, std::ptrdiff_t rs, std::ptrdiff_t ks)
{
    Cpu::BoundImage b;
    b.base = base;
    b.rs = rs;
    b.ks = ks;
    b.box = im.box();
    b.n = im.components();
    b.type = im.dataType();
    b.edge = im.edgeColour();
    return b;
}

void stage(Staged& s, Cpu::BoundImage& b, const Image::Image& im)
{
    const int w = im.box().width(), h = im.box().height(), n = im.components();
    s.samples.resize(static_cast<std::size_t>(w) * h * n);
    const Image::TileLayout& l = im.tiles().front().layout;
    const std::uint32_t* src = static_cast<const std::uint32_t*>(im.data());
    for (int c = 0; c < n; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                s.samples[(static_cast<std::size_t>(c) * h + y) * w + x] =
                    src[x * l.columnStride + y * l.rowStride + c * l.componentStride];
    b = bindPlanar(im, s.samples.data(), w, static_cast<std::ptrdiff_t>(w) * h);
}

void unstage(const Staged& s, const Image::Box& region, int c0, int c1)
{
    const Image::Image& im = *s.image;
    const Image::Box box = im.box();
    const int w = box.width(), h = box.height();
    const Image::TileLayout& l = im.tiles().front().layout;
    std::uint32_t* dst = static_cast<std::uint32_t*>(im.data());
    const Image::Box r = s.writtenWhole ? box : region.intersect(box);
    if (s.writtenWhole) {
        c0 = 0;
        c1 = im.components();
    }
    for (int c = c0; c < std::min(c1, im.components()); ++c)
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const int lx = x - box.x0, ly = y - box.y0;
                dst[lx * l.columnStride + ly * l.rowStride + c * l.componentStride] =
                    s.samples[(static_cast<std::size_t>(c) * h + ly) * w + lx];
            }
}

} // namespace

void runBody(const Cpu::KernelBody& body, const void* params, void* results, const std::vector<Image::Image*>& images,
             const Image::Box& region, int c0, int c1)
{
    const std::size_t n = images.size();
    std::vector<Cpu::BoundImage> bound(n);
    std::vector<Staged> staged;
    staged.reserve(n);
    const unsigned writes = body.writes ? body.writes : (1u << (n - 1));
    const bool regionIsOutputs = body.domain < 0 || body.domain + 1 >= static_cast<int>(n);
    auto writtenWhole = [&](std::size_t i) { return (writes >> i & 1u) && (i + 1 < n || !regionIsOutputs); };
    for (std::size_t i = 0; i < n; ++i) {
        const Image::Image& im = *images[i];
        if (im.tiles().empty() || !im.data())
            throw JIT::Error("Qir: kernel " + body.id + " given an image without pixels");
        const Image::TileLayout& l = im.tiles().front().layout;
        if (l.columnStride == 1) {
            bound[i] = bindPlanar(im, im.data(), l.rowStride, l.componentStride);
            continue;
        }
        // Another place of an image already staged shares its copy.
        auto same = std::find_if(staged.begin(), staged.end(), [&](const Staged& s) { return *s.image == im; });
        if (same != staged.end()) {
            bound[i] = bindPlanar(im, same->samples.data(), im.box().width(),
                                  static_cast<std::ptrdiff_t>(im.box().width()) * im.box().height());
            same->written = same->written || (writes >> i & 1u);
            same->writtenWhole = same->writtenWhole || writtenWhole(i);
            continue;
        }
        staged.emplace_back();
        staged.back().image = images[i];
        staged.back().written = writes >> i & 1u;
        staged.back().writtenWhole = writtenWhole(i);
        stage(staged.back(), bound[i], im);
    }
    const Cpu::Bound b{bound.data(), static_cast<int>(n)};

    // Bands: rows for most regions, columns for a one-row region.
    const int w = region.width(), h = region.height();
    const bool byColumns = h == 1 && w > 1;
    const long lineLength = byColumns ? 1 : w;
    const int lines = byColumns ? w : h;
    const int perBand = static_cast<int>(std::max<long>(1, kBandSamples / body.cost / std::max<long>(1, lineLength)));
    const int bands = (lines + perBand - 1) / perBand;
    const bool perComponent = body.gran == Cpu::Gran::PerComponent;
    const int compTasks = perComponent ? c1 - c0 : 1;
    const int tasks = bands * compTasks;

    auto bandOf = [&](int t) {
        Cpu::Band band;
        const int line = (t % bands) * perBand, lineEnd = std::min(lines, line + perBand);
        band.x0 = byColumns ? region.x0 + line : region.x0;
        band.x1 = byColumns ? region.x0 + lineEnd : region.x1;
        band.y0 = byColumns ? region.y0 : region.y0 + line;
        band.y1 = byColumns ? region.y1 : region.y0 + lineEnd;
        band.c0 = perComponent ? c0 + t / bands : c0;
        band.c1 = perComponent ? band.c0 + 1 : c1;
        return band;
    };

    // Reductions keep one partial state per band.
    const std::size_t rsize = body.reduction ? std::max<std::size_t>(body.resultSize, 1) : 0;
    const std::size_t stride = (rsize + alignof(std::max_align_t) - 1) / alignof(std::max_align_t);
    std::unique_ptr<std::max_align_t[]> partials;
    if (body.reduction)
        partials.reset(new std::max_align_t[stride * static_cast<std::size_t>(tasks)]());
    auto runTask = [&](int t) {
        void* partial = nullptr;
        if (body.reduction) {
            partial = partials.get() + stride * static_cast<std::size_t>(t);
            body.initResults(partial);
        }
        body.run(params, partial, b, bandOf(t));
    };

    int threads = 1;
    tbb::task_arena* arena = nullptr;
    const long samples = static_cast<long>(w) * h * std::max(1, c1 - c0) * body.cost;
    const Cpu::RunPlace place = Cpu::runPlace();
    if (tasks > 1 && place != Cpu::RunPlace::eCaller && (place == Cpu::RunPlace::ePool || samples >= kInlineSamples))
        arena = sharedArena(threads);
    if (!arena || threads <= 1) {
        for (int t = 0; t < tasks; ++t)
            runTask(t);
    } else {
        // One scheduler task per thread. The bands are cut into one chunk
        // per thread slot: a thread takes its own chunk's bands front to
        // back, then what the others left from their backs. A run over the
        // region of the one before (a solver's dual and primal steps) so
        // finds most bands in the caches of the thread that had them; the
        // bands, and so every result and the combine order, stay the same.
        const int lanes = std::min(threads, tasks);
        std::unique_ptr<Chunk[]> chunks(new Chunk[static_cast<std::size_t>(lanes)]);
        for (int c = 0; c < lanes; ++c) {
            chunks[c].begin = static_cast<int>(static_cast<long>(tasks) * c / lanes);
            chunks[c].size = static_cast<int>(static_cast<long>(tasks) * (c + 1) / lanes) - chunks[c].begin;
        }
        arena->execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<int>(0, lanes, 1),
                [&](const tbb::blocked_range<int>& r) {
                    for (int l = r.begin(); l != r.end(); ++l) {
                        const int slot = tbb::this_task_arena::current_thread_index();
                        const int home = (slot >= 0 ? slot : l) % lanes;
                        for (int t = chunks[home].take(true); t >= 0; t = chunks[home].take(true))
                            runTask(t);
                        for (int d = 1; d < lanes; ++d) {
                            Chunk& other = chunks[(home + d) % lanes];
                            for (int t = other.take(false); t >= 0; t = other.take(false))
                                runTask(t);
                        }
                    }
                },
                tbb::simple_partitioner());
        });
    }

    if (body.reduction)
        for (int t = 0; t < tasks; ++t)
            body.combine(results, partials.get() + stride * static_cast<std::size_t>(t));
    for (const Staged& s : staged)
        if (s.written)
            unstage(s, region, c0, c1);
}

} // namespace detail

namespace Cpu {

namespace {
thread_local RunPlace threadRunPlace = RunPlace::eBySize;
} // namespace

ScopedRunPlace::ScopedRunPlace(RunPlace place) : saved_(threadRunPlace) { threadRunPlace = place; }

ScopedRunPlace::~ScopedRunPlace() { threadRunPlace = saved_; }

RunPlace runPlace() { return threadRunPlace; }

float* scratch(std::size_t n, int slot)
{
    thread_local std::vector<float> lines[4];
    std::vector<float>& v = lines[slot & 3];
    if (v.size() < n)
        v.resize(n);
    return v.data();
}

} // namespace Cpu
} // namespace Qir

void QirTesting::setCpuThreads(int threads)
{
    auto& a = Qir::detail::arenaState();
    std::lock_guard<std::mutex> lock(a.mutex);
    Qir::detail::installArena(a, threads > 0 ? threads : Qir::detail::defaultCpuThreads());
}

int QirTesting::cpuThreads()
{
    int threads = 0;
    Qir::detail::sharedArena(threads);
    return threads;
}
