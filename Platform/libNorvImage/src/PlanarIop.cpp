/*
 * Renders an operator's image whole, once per key, and serves row and plane requests by copying
 * from the kept plane. fetchPlane, renderedPlane and engine meet in cachedPlane, which finds or
 * makes the entry for the operator hash, output context and channels, renders under that entry's
 * lock and reports the size to a process-wide budget. The budget picks the least recently used
 * planes across operators and has them erased from their own caches; a caller still holding such a
 * plane keeps it through its shared_ptr. Since the hash is part of the key, the operator must be
 * validated before a lookup.
 */
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/PlanarIop.h>
#include <Norv/Image/Row.h>

#include "OpUse.h"
#include "RenderThreads.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

namespace Norv {
namespace Image {

struct PlanarIop::Cache {
    struct Entry {
        std::mutex mutex; // held while rendering: other askers wait for the one render
        bool done = false;
        std::shared_ptr<ImagePlane> plane;
    };
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
    std::atomic<int> renders{0};
};

namespace {

// Mixes the output context and the channels into the operator's hash, so another context or
// channel set gets its own entry. RGB and RGBA are therefore two planes, though one contains the
// other.
std::uint64_t planeKey(const Hash& opHash, const ChannelSet& channels, const OutputContext& ctx)
{
    Hash k(opHash.value());
    ctx.append(k);
    for (Channel c : channels)
        k.append(c);
    return k.value();
}

// The shared budget of cached planes. Lock order: budget, then no cache lock
// while it is held (victims are erased after it is released).
struct Budget {
    struct Record {
        std::weak_ptr<PlanarIop::Cache> cache;
        std::size_t bytes;
        std::uint64_t lastUse;
    };
    std::mutex mutex;
    std::size_t used = 0;
    std::size_t limit;
    std::uint64_t clock = 0;
    std::map<std::pair<const void*, std::uint64_t>, Record> records;

    Budget()
    {
        // Unset, non-numeric, zero and negative values fall back to 2048 MB. The shift by 20 turns
        // megabytes into bytes, so 512 gives 536870912.
        const char* env = std::getenv("AMBREL_PLANE_CACHE_MB");
        long mb = env ? std::atol(env) : 0;
        limit = (mb > 0 ? static_cast<std::size_t>(mb) : 2048) << 20;
    }
};

Budget& budget()
{
    static Budget b;
    return b;
}

// Marks a plane as just used. The clock is a counter, not a time, so each use gets a larger number
// than the one before; a key the budget no longer records is left alone.
void touch(const PlanarIop::Cache* cache, std::uint64_t key)
{
    Budget& b = budget();
    std::lock_guard<std::mutex> g(b.mutex);
    auto it = b.records.find({cache, key});
    if (it != b.records.end())
        it->second.lastUse = ++b.clock;
}

// Records are keyed by the cache's address, which a later cache may be given again, so they must
// go before the cache is freed.
void forget(const PlanarIop::Cache* cache)
{
    Budget& b = budget();
    std::lock_guard<std::mutex> g(b.mutex);
    for (auto it = b.records.begin(); it != b.records.end();) {
        if (it->first.first == cache) {
            b.used -= it->second.bytes;
            it = b.records.erase(it);
        } else {
            ++it;
        }
    }
}

using Victims = std::vector<std::pair<std::weak_ptr<PlanarIop::Cache>, std::uint64_t>>;

// Drops least recently used records (never `keep`) until within the limit.
Victims overBudget(Budget& b, std::pair<const void*, std::uint64_t> keep)
{
    Victims victims;
    // With a limit of 100 and records of 60, 50 and a new 30, used is 140; dropping the oldest,
    // 60, leaves 80 and ends the loop. The last record stays even when it alone exceeds the limit.
    while (b.used > b.limit && b.records.size() > 1) {
        auto oldest = b.records.end();
        for (auto it = b.records.begin(); it != b.records.end(); ++it)
            if (it->first != keep && (oldest == b.records.end() || it->second.lastUse < oldest->second.lastUse))
                oldest = it;
        if (oldest == b.records.end())
            break;
        victims.emplace_back(oldest->second.cache, oldest->first.second);
        b.used -= oldest->second.bytes;
        b.records.erase(oldest);
    }
    return victims;
}

// Takes cache locks, so it runs without the budget lock. A cache that has died in the meantime
// fails to lock and is skipped.
void evict(const Victims& victims)
{
    for (auto& v : victims)
        if (auto cache = v.first.lock()) {
            std::lock_guard<std::mutex> g(cache->mutex);
            cache->entries.erase(v.second);
        }
}

void remember(const std::shared_ptr<PlanarIop::Cache>& cache, std::uint64_t key, std::size_t bytes)
{
    Budget& b = budget();
    Victims victims;
    {
        std::lock_guard<std::mutex> g(b.mutex);
        auto id = std::make_pair(static_cast<const void*>(cache.get()), key);
        auto& r = b.records[id];
        // A new record is value-initialised with zero bytes, so this takes off an old size only
        // when the key was recorded before.
        b.used -= r.bytes;
        r = Budget::Record{cache, bytes, ++b.clock};
        b.used += bytes;
        victims = overBudget(b, id);
    }
    evict(victims);
}

} // namespace

void setPlaneCacheLimit(std::size_t bytes)
{
    Budget& b = budget();
    Victims victims;
    {
        std::lock_guard<std::mutex> g(b.mutex);
        b.limit = bytes;
        victims = overBudget(b, {nullptr, 0});
    }
    evict(victims);
}

std::size_t planeCacheLimit()
{
    std::lock_guard<std::mutex> g(budget().mutex);
    return budget().limit;
}

std::size_t planeCacheBytes()
{
    std::lock_guard<std::mutex> g(budget().mutex);
    return budget().used;
}

PlanarIop::PlanarIop(Node* node) : Iop(node), cache_(std::make_shared<Cache>()) {}
PlanarIop::~PlanarIop() { forget(cache_.get()); }

void PlanarIop::planInputRequests(const Box& box, const ChannelSet& channels, int count, RequestList& requests)
{
    if (Iop* in = iop(0))
        requests.emplace_back(in, box, channels, count);
}

void PlanarIop::_request(int x, int y, int r, int t, ChannelSet channels, int count)
{
    RequestList requests;
    planInputRequests(Box(x, y, r, t), channels, count, requests);
    for (const RequestData& rq : requests)
        if (rq.input)
            rq.input->request(rq.box, rq.channels, rq.count);
}

// Counts renders started, including ones that later failed or were aborted.
int PlanarIop::renderCount() const { return cache_->renders.load(); }

void PlanarIop::clearPlaneCache()
{
    {
        std::lock_guard<std::mutex> g(cache_->mutex);
        cache_->entries.clear();
    }
    forget(cache_.get());
}

// The cached plane of these channels over the whole box, rendering it once.
// Null when the render was aborted or threw (nothing is cached then).
static std::shared_ptr<ImagePlane> cachedPlane(PlanarIop& op, const std::shared_ptr<PlanarIop::Cache>& cache,
                                               const ChannelSet& channels);

void PlanarIop::fetchPlane(ImagePlane& plane)
{
    OpUse use(this);
    validate(true); // a plane is a render: catch upstream changes
    // Trimming first lets requests that differ only in channels this operator lacks share one
    // cached plane.
    ChannelSet have = plane.channels();
    have.intersect(info_.channels());
    if (have.empty() || Box::intersection(plane.bounds(), info_).is_empty()) {
        plane.fillZero();
        return;
    }
    std::shared_ptr<ImagePlane> full;
    try {
        full = cachedPlane(*this, cache_, have);
    } catch (...) {
        plane.fillZero();
        throw;
    }
    // Zeros only what the copy leaves, instead of zeroing all of it first.
    if (full)
        plane.assignIntersectionFrom(*full);
    else
        plane.fillZero();
}

std::shared_ptr<const ImagePlane> PlanarIop::renderedPlane(const ChannelSet& channels)
{
    OpUse use(this);
    validate(true);
    return cachedPlane(*this, cache_, channels);
}

void PlanarIop::engine(int y, int x, int r, ChannelSet channels, Row& row)
{
    std::shared_ptr<ImagePlane> full = cachedPlane(*this, cache_, channels);
    const Box* b = full ? &full->bounds() : nullptr;
    // The span is copied only if it lies wholly in the plane; otherwise, or with no plane, the
    // channels are filled with zero.
    bool inside = b && y >= b->y() && y < b->t() && x >= b->x() && r <= b->r() && full->readable();
    for (Channel c : channels) {
        float* d = row.writable(c);
        int z = inside ? full->chanNo(c) : -1;
        if (z < 0) {
            std::fill(d + x, d + r, 0.f);
            continue;
        }
        // Strides let one formula read packed and planar layouts: with colStride 4, b->x() 10 and
        // i 12, the sample is 8 floats into the line.
        const float* line = full->readable() + (y - b->y()) * full->rowStride() + z * full->chanStride();
        std::size_t step = full->colStride();
        for (int i = x; i < r; ++i)
            d[i] = line[(i - b->x()) * step];
    }
}

static void renderInto(PlanarIop& op, ImagePlane& full)
{
    if (!op.rendersInStripes()) {
        op.renderPlane(full);
        return;
    }
    const Box& b = full.bounds();
    int rows = std::max(op.stripeRowCount(), 1);
    // Rounds up so that a short last stripe is kept: 100 rows in stripes of 32 give 131 / 32 = 4,
    // the last covering 4 rows.
    int stripes = (b.h() + rows - 1) / rows;
    parallelRange(
        0, stripes,
        [&](int s) {
            int y0 = b.y() + s * rows, y1 = std::min(b.t(), y0 + rows);
            // Each stripe has its own buffer, so renderPlane must cope with being called for
            // several stripes at once.
            ImagePlane stripe(Box(b.x(), y0, b.r(), y1), full.packed(), full.channels());
            stripe.makeWritable();
            op.renderPlane(stripe);
            full.copyIntersectionFrom(stripe); // disjoint rows: no overlap between threads
        },
        [&op] { return op.aborted(); });
}

static std::shared_ptr<ImagePlane> cachedPlane(PlanarIop& op, const std::shared_ptr<PlanarIop::Cache>& cacheRef,
                                               const ChannelSet& channels)
{
    PlanarIop::Cache& cache = *cacheRef;
    std::uint64_t key = planeKey(op.hash(), channels, op.outputContext());
    std::shared_ptr<PlanarIop::Cache::Entry> entry;
    {
        std::lock_guard<std::mutex> g(cache.mutex);
        // The map lock covers just the lookup. The render below holds the entry's lock instead, so
        // other keys stay available meanwhile.
        auto& e = cache.entries[key];
        if (!e)
            e = std::make_shared<PlanarIop::Cache::Entry>();
        entry = e;
    }
    std::lock_guard<std::mutex> g(entry->mutex);
    if (entry->done) {
        touch(&cache, key);
        return entry->plane;
    }
    const Box& box = op.info();
    // Checked before inputs are requested or memory is taken. Erasing the entry lets a later ask
    // try again.
    if (const std::string why = Memory::imageSizeProblem(box.w(), box.h(), channels.size()); !why.empty()) {
        op.error("%s", why.c_str());
        std::lock_guard<std::mutex> g2(cache.mutex);
        cache.entries.erase(key);
        return nullptr;
    }
    RequestList requests;
    op.planInputRequests(box, channels, 1, requests);
    for (const RequestData& rq : requests)
        if (rq.input)
            rq.input->request(rq.box, rq.channels, rq.count);
    op.open();
    auto plane = std::make_shared<ImagePlane>(box, op.planeLayoutPreference() != kPlanarLayout, channels);
    bool ok = true;
    try {
        plane->makeWritable();
        ++cache.renders;
        renderInto(op, *plane);
    } catch (const std::bad_alloc&) {
        op.error("out of memory rendering an image of %d x %d x %d channels", box.w(), box.h(), int(channels.size()));
        ok = false;
    } catch (const std::exception& e) {
        op.error("%s", e.what());
        ok = false;
    } catch (...) {
        op.error("%s", "Unexpected exception while rendering");
        ok = false;
    }
    // An aborted render hands back its possibly incomplete plane uncached; one that threw gives
    // null. A thread already waiting on this entry finds done false and renders in its turn.
    if (!ok || op.aborted()) {
        std::lock_guard<std::mutex> g2(cache.mutex);
        cache.entries.erase(key); // a later ask renders again
        return ok ? plane : nullptr;
    }
    entry->plane = plane;
    entry->done = true;
    // Counts bytes, not floats: an unpadded 1920 x 1080 plane of 4 channels is 8294400 floats,
    // 33177600 bytes. This can evict other planes, so it must not run under cache.mutex, which
    // evict locks.
    remember(cacheRef, key, plane->memory().size() * sizeof(float));
    return plane;
}

} // namespace Image
} // namespace Norv
