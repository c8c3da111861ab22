// The CPU engine: runs a kernel body over a region in row bands on a oneTBB
// arena. A reduction's bands depend only on the region, so it combines its
// partial states in the same order for any thread count.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
// Pauses (some 30 ns each) before a thread waiting between the launches of a
// pass sleeps.
constexpr int kBarrierSpins = 8192;
// A run sent to the pool by its run place that may be cut anywhere gets at
// least this many bands per thread slot, so that a small level keeps every
// thread busy and a late thread finds bands left...
constexpr int kBandsPerSlot = 2;
// ...and no more bands than it holds this many samples (cost counted): below
// it a band's take and count cost about as much as its work. Lines are
// shared out whole, so one band may hold fewer.
constexpr long kMinPoolBandSamples = 512;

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

namespace {

bool needsStaging(const std::vector<Image::Image*>& images)
{
    for (const Image::Image* im : images)
        if (!im->tiles().empty() && im->data() && im->tiles().front().layout.columnStride != 1)
            return true;
    return false;
}

// One launch on its way through the engine: its bands, where it wants to run,
// its bound images and the partial states of a reduction.
struct BandRun {
    const Cpu::KernelBody* body = nullptr;
    const void* params = nullptr;
    void* results = nullptr;
    Image::Box region;
    int c0 = 0, c1 = 0;
    bool byColumns = false, perComponent = false;
    // Bands of evenly shared lines (line t * lines / bands on) rather than
    // of perBand lines each.
    bool even = false;
    int lines = 0, perBand = 1, bands = 0, tasks = 0;
    Cpu::RunPlace place = Cpu::RunPlace::eBySize;
    long samples = 0;
    bool wantsPool = false;
    std::vector<Cpu::BoundImage> bound;
    std::vector<Staged> staged;
    std::size_t stride = 0;
    std::unique_ptr<std::max_align_t[]> partials;

    // Bands by the region: rows for most regions, columns for a one-row
    // region; fitToPool may cut them finer.
    void plan(const PreparedLaunch& l)
    {
        body = l.body;
        params = l.params;
        results = l.results;
        region = l.region;
        c0 = l.c0;
        c1 = l.c1;
        const int w = region.width(), h = region.height();
        byColumns = h == 1 && w > 1;
        const long lineLength = byColumns ? 1 : w;
        lines = byColumns ? w : h;
        perBand = static_cast<int>(std::max<long>(1, kBandSamples / body->cost / std::max<long>(1, lineLength)));
        bands = (lines + perBand - 1) / perBand;
        perComponent = body->gran == Cpu::Gran::PerComponent;
        tasks = bands * (perComponent ? c1 - c0 : 1);
        samples = static_cast<long>(w) * h * std::max(1, c1 - c0) * body->cost;
        place = Cpu::runPlace();
    }

    // Whether the run may go to the pool, before fitToPool.
    bool mayPool() const
    {
        return place == Cpu::RunPlace::ePool ||
               (place == Cpu::RunPlace::eBySize && tasks > 1 && samples >= kInlineSamples);
    }

    // Bands for a pool of threads. A run its place sends to the pool, when
    // its results cannot depend on the cut, is cut into even bands, as many
    // as the region's and at least kBandsPerSlot per thread slot where its
    // samples allow: not a reduction (whose combine order is its bands'),
    // and rows (a one-row region is too small to gain). Each component's
    // band of a per-component run counts as one. Runs by size keep the
    // region's bands: they have 16 and more already.
    void fitToPool(int threads)
    {
        if (place == Cpu::RunPlace::ePool && threads > 1 && tasks > 0 && !body->reduction && !byColumns) {
            const long parts = perComponent ? c1 - c0 : 1;
            const long wanted = (static_cast<long>(kBandsPerSlot) * threads + parts - 1) / parts;
            const long perPart = static_cast<long>(region.width()) * lines * body->cost;
            const long most = std::min<long>(lines, std::max<long>(1, perPart / kMinPoolBandSamples));
            bands = static_cast<int>(std::max<long>(bands, std::min(wanted, most)));
            even = true;
            tasks = bands * static_cast<int>(parts);
        }
        wantsPool = tasks > 1 && mayPool();
    }

    void bind(const std::vector<Image::Image*>& images)
    {
        const Cpu::KernelBody& b = *body;
        const std::size_t n = images.size();
        bound.assign(n, Cpu::BoundImage());
        staged.reserve(n);
        const unsigned writes = b.writes ? b.writes : (1u << (n - 1));
        const bool regionIsOutputs = b.domain < 0 || b.domain + 1 >= static_cast<int>(n);
        auto writtenWhole = [&](std::size_t i) { return (writes >> i & 1u) && (i + 1 < n || !regionIsOutputs); };
        for (std::size_t i = 0; i < n; ++i) {
            const Image::Image& im = *images[i];
            if (im.tiles().empty() || !im.data())
                throw JIT::Error("Qir: kernel " + b.id + " given an image without pixels");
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
        // Reductions keep one partial state per band.
        if (b.reduction) {
            const std::size_t rsize = std::max<std::size_t>(b.resultSize, 1);
            stride = (rsize + alignof(std::max_align_t) - 1) / alignof(std::max_align_t);
            partials.reset(new std::max_align_t[stride * static_cast<std::size_t>(tasks)]());
        }
    }

    Cpu::Band bandOf(int t) const
    {
        Cpu::Band band;
        const long b = t % bands;
        const int line = even ? static_cast<int>(lines * b / bands) : static_cast<int>(b) * perBand;
        const int lineEnd = even ? static_cast<int>(lines * (b + 1) / bands) : std::min(lines, line + perBand);
        band.x0 = byColumns ? region.x0 + line : region.x0;
        band.x1 = byColumns ? region.x0 + lineEnd : region.x1;
        band.y0 = byColumns ? region.y0 : region.y0 + line;
        band.y1 = byColumns ? region.y1 : region.y0 + lineEnd;
        band.c0 = perComponent ? c0 + t / bands : c0;
        band.c1 = perComponent ? band.c0 + 1 : c1;
        return band;
    }

    void runTask(int t)
    {
        void* partial = nullptr;
        if (body->reduction) {
            partial = partials.get() + stride * static_cast<std::size_t>(t);
            body->initResults(partial);
        }
        body->run(params, partial, Cpu::Bound{bound.data(), static_cast<int>(bound.size())}, bandOf(t));
    }

    void runInline()
    {
        for (int t = 0; t < tasks; ++t)
            runTask(t);
    }

    // Partial states in band order, staged copies back.
    void finish()
    {
        if (body->reduction)
            for (int t = 0; t < tasks; ++t)
                body->combine(results, partials.get() + stride * static_cast<std::size_t>(t));
        for (const Staged& s : staged)
            if (s.written)
                unstage(s, region, c0, c1);
    }
};

void logRun(const PreparedLaunch& l)
{
    if (launchLogOn())
        logLaunch(*l.variant, l.region, l.c0, l.c1, *l.body, static_cast<const std::uint8_t*>(l.params),
                  static_cast<const std::uint8_t*>(l.results));
}

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Runs launches one after the other in one pass of the pool: one scheduler
// task per thread, and per launch the bands cut into one chunk per thread
// slot. A thread takes its own chunk's bands front to back, then what the
// others left from their backs; a run over the region of the one before (a
// solver's dual and primal steps) so finds most bands in the caches of the
// thread that had them; the bands, and so every result and the combine
// order, stay the same. Between launches a thread that finds no band left
// waits until every band of the launch has finished (not for the other
// threads: any count of them may join, late or never). A failing band stops
// the pass; the first failure goes to the caller. before(k) runs once, after
// launch k - 1 and before any band of launch k.
template <class Before> void runPooled(tbb::task_arena& arena, int threads, BandRun* runs, int count, Before before)
{
    struct Launch {
        int lanes = 0;
        std::unique_ptr<Chunk[]> chunks;
        alignas(64) std::atomic<int> done{0};
    };
    std::unique_ptr<Launch[]> launches(new Launch[static_cast<std::size_t>(count)]);
    int lanes = 1;
    for (int k = 0; k < count; ++k) {
        Launch& l = launches[k];
        const int tasks = runs[k].tasks;
        l.lanes = std::min(threads, tasks);
        lanes = std::max(lanes, l.lanes);
        l.chunks.reset(new Chunk[static_cast<std::size_t>(l.lanes)]);
        for (int c = 0; c < l.lanes; ++c) {
            l.chunks[c].begin = static_cast<int>(static_cast<long>(tasks) * c / l.lanes);
            l.chunks[c].size = static_cast<int>(static_cast<long>(tasks) * (c + 1) / l.lanes) - l.chunks[c].begin;
        }
    }
    alignas(64) std::atomic<int> released{0};
    std::atomic<bool> failed{false};
    // A thread waiting for a launch to finish spins for a while (longer
    // than the last bands of a launch take on a quiet machine), then sleeps:
    // on a loaded machine a thread that holds the last band and lost its
    // core then finds one free, where a spinning or yielding waiter would
    // keep it.
    std::mutex sleepMutex;
    std::condition_variable wake;
    std::atomic<int> sleepers{0};
    auto wakeSleepers = [&] {
        if (sleepers.load() > 0) {
            {
                const std::lock_guard<std::mutex> lock(sleepMutex);
            }
            wake.notify_all();
        }
    };
    auto open = [&](int k) {
        released.store(k);
        wakeSleepers();
    };
    auto waitFor = [&](int k) {
        auto ready = [&] { return released.load() >= k || failed.load(); };
        for (int spins = 0; spins < kBarrierSpins; ++spins) {
            if (ready())
                return !failed.load();
            pause();
        }
        std::unique_lock<std::mutex> lock(sleepMutex);
        sleepers.fetch_add(1);
        wake.wait(lock, ready);
        sleepers.fetch_sub(1);
        return !failed.load();
    };
    std::mutex errorMutex;
    std::exception_ptr error;
    auto fail = [&] {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!error)
            error = std::current_exception();
        failed.store(true);
        wakeSleepers();
    };
    auto runBand = [&](int k, int t) {
        try {
            runs[k].runTask(t);
        } catch (...) {
            fail();
        }
        // The thread that finishes a launch's last band opens the next launch.
        if (launches[k].done.fetch_add(1, std::memory_order_acq_rel) + 1 == runs[k].tasks && k + 1 < count) {
            if (!failed.load(std::memory_order_acquire)) {
                try {
                    before(k + 1);
                } catch (...) {
                    fail();
                }
            }
            open(k + 1);
        }
    };
    auto lane = [&](int l) {
        const int slot = tbb::this_task_arena::current_thread_index();
        for (int k = 0; k < count; ++k) {
            if (k > 0 && !waitFor(k))
                return;
            const Launch& launch = launches[k];
            const int home = (slot >= 0 ? slot : l) % launch.lanes;
            for (int t = launch.chunks[home].take(true); t >= 0; t = launch.chunks[home].take(true)) {
                if (failed.load(std::memory_order_relaxed))
                    return;
                runBand(k, t);
            }
            for (int d = 1; d < launch.lanes; ++d) {
                Chunk& other = launch.chunks[(home + d) % launch.lanes];
                for (int t = other.take(false); t >= 0; t = other.take(false)) {
                    if (failed.load(std::memory_order_relaxed))
                        return;
                    runBand(k, t);
                }
            }
        }
    };
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<int>(0, lanes, 1),
            [&](const tbb::blocked_range<int>& r) {
                for (int l = r.begin(); l != r.end(); ++l)
                    lane(l);
            },
            tbb::simple_partitioner());
    });
    if (error)
        std::rethrow_exception(error);
}

} // namespace

void runLaunches(const PreparedLaunch* launches, int count)
{
    std::vector<BandRun> runs(static_cast<std::size_t>(count));
    bool mayPool = false, staging = false;
    for (int k = 0; k < count; ++k) {
        runs[k].plan(launches[k]);
        mayPool = mayPool || runs[k].mayPool();
        staging = staging || needsStaging(launches[k].images);
    }
    int threads = 1;
    tbb::task_arena* arena = mayPool ? sharedArena(threads) : nullptr;
    bool allPooled = true;
    for (BandRun& r : runs) {
        r.fitToPool(threads);
        allPooled = allPooled && r.wantsPool;
    }
    // Staged copies are taken when a launch binds, so such launches bind
    // and run one at a time; so do launches of which some stay on the caller.
    if (count == 1 || !allPooled || staging || threads <= 1) {
        for (int k = 0; k < count; ++k) {
            logRun(launches[k]);
            BandRun& r = runs[k];
            r.bind(launches[k].images);
            if (r.wantsPool && threads > 1)
                runPooled(*arena, threads, &r, 1, [](int) {});
            else
                r.runInline();
            r.finish();
        }
        return;
    }
    // A launch that cannot bind fails where it would have run alone: after
    // the launches before it.
    int bound = 0;
    std::exception_ptr bindError;
    try {
        for (; bound < count; ++bound)
            runs[bound].bind(launches[bound].images);
    } catch (...) {
        bindError = std::current_exception();
    }
    if (bound > 0) {
        logRun(launches[0]);
        runPooled(*arena, threads, runs.data(), bound, [&](int k) { logRun(launches[k]); });
        for (int k = 0; k < bound; ++k)
            runs[k].finish();
    }
    if (bindError) {
        logRun(launches[bound]);
        std::rethrow_exception(bindError);
    }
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
