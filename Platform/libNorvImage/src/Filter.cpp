// Filters and Iop::sample.
#include <Norv/Image/Filter.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include "SampleCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace Norv {
namespace Image {

const char* const* Filter::names()
{
    static const char* const items[] = {"Impulse", "Cubic", "Linear", nullptr};
    return items;
}

void Filter::setType(int type) { type_ = (type >= 0 && type < typeCount) ? type : Cubic; }

float Filter::support() const
{
    switch (type_) {
    case Impulse:
        return 0.5f;
    case Linear:
        return 1.0f;
    default:
        return 2.0f;
    }
}

float Filter::weight(float d) const
{
    const float a = std::fabs(d);
    switch (type_) {
    case Impulse:
        return a < 0.5f ? 1.0f : 0.0f;
    case Linear:
        return a < 1.0f ? 1.0f - a : 0.0f;
    default: {
        // Catmull-Rom: interpolating, so a sample at a pixel centre is that pixel.
        if (a < 1.0f)
            return 1.5f * a * a * a - 2.5f * a * a + 1.0f;
        if (a < 2.0f)
            return -0.5f * a * a * a + 2.5f * a * a - 4.0f * a + 2.0f;
        return 0.0f;
    }
    }
}

namespace {

std::atomic<std::uint64_t> g_nextCacheId{1};
// Bumped when a cache goes, so that threads drop the snapshots they remember of it.
std::atomic<std::uint64_t> g_cachesGone{0};

// The last snapshots this thread sampled: an atomic load of a shared pointer takes a lock
// that every render thread sampling the same texture would wait on.
struct Remembered {
    std::uint64_t cache = 0;
    std::shared_ptr<const SampleSnapshot> snapshot;
};
constexpr int kRemembered = 4;
struct ThreadSnapshots {
    Remembered entries[kRemembered];
    int next = 0;
    std::uint64_t gone = 0;
};
thread_local ThreadSnapshots t_snapshots;

} // namespace

Iop::SampleCache::SampleCache() : id(g_nextCacheId.fetch_add(1, std::memory_order_relaxed)) {}

Iop::SampleCache::~SampleCache() { g_cachesGone.fetch_add(1, std::memory_order_release); }

std::shared_ptr<const SampleSnapshot> Iop::samplePixels()
{
    SampleCache& cache = *sampleCache_;
    // Rows read it without a lock while the hash it was made at holds.
    std::shared_ptr<const SampleSnapshot> snap = std::atomic_load(&cache.snapshot);
    if (snap && valid() && snap->hash == hash().value())
        return snap;
    std::lock_guard<std::mutex> g(cache.mutex);
    if (!valid())
        validate(true);
    snap = std::atomic_load(&cache.snapshot);
    if (snap && snap->hash == hash().value())
        return snap;
    auto made = std::make_shared<SampleSnapshot>();
    made->box = info_;
    made->channels = info_.channels();
    made->planes.assign(Chan_Max + 1, {});
    const Box& b = made->box;
    if (!b.is_empty() && !made->channels.empty()) {
        for (Channel c : made->channels)
            made->planes[c].resize(static_cast<std::size_t>(b.w()) * b.h());
        Row row(b.x(), b.r());
        for (int y = b.y(); y < b.t(); ++y) {
            get(y, b.x(), b.r(), made->channels, row);
            for (Channel c : made->channels)
                std::copy(row[c] + b.x(), row[c] + b.r(),
                          made->planes[c].begin() + static_cast<std::size_t>(y - b.y()) * b.w());
        }
    }
    made->hash = hash().value();
    std::shared_ptr<const SampleSnapshot> ready = made;
    std::atomic_store(&cache.snapshot, ready);
    return ready;
}

void Iop::prepareSampling() { samplePixels(); }

namespace {

// Tap weights of one axis: on the stack for the usual small footprints.
class Taps {
public:
    explicit Taps(int n) : many_(n > kFew ? n : 0), w_(n > kFew ? many_.data() : few_) {}
    float& operator[](int i) { return w_[i]; }

private:
    static constexpr int kFew = 16;
    float few_[kFew];
    std::vector<float> many_;
    float* w_;
};

} // namespace

const SampleSnapshot& Iop::threadSnapshot()
{
    ThreadSnapshots& t = t_snapshots;
    const std::uint64_t gone = g_cachesGone.load(std::memory_order_acquire);
    if (gone != t.gone) {
        for (Remembered& r : t.entries)
            r = Remembered();
        t.gone = gone;
    }
    const std::uint64_t id = sampleCache_->id;
    if (valid())
        for (Remembered& r : t.entries)
            if (r.cache == id && r.snapshot->hash == hash().value())
                return *r.snapshot;
    Remembered* slot = nullptr;
    for (Remembered& r : t.entries)
        if (r.cache == id)
            slot = &r;
    if (!slot) {
        slot = &t.entries[t.next];
        t.next = (t.next + 1) % kRemembered;
    }
    slot->snapshot = samplePixels();
    slot->cache = id;
    return *slot->snapshot;
}

void Iop::sample(float cx, float cy, float w, float h, Filter* filter, Pixel& out)
{
    const SampleSnapshot* snap = &threadSnapshot();
    const Box& b = snap->box;
    const ChannelSet& want = out.channels.empty() ? snap->channels : out.channels;
    // Views and renderers sample every output pixel: the channel list and
    // the planes once, off the heap and out of the inner loop.
    Channel chans[Chan_Max + 1];
    const float* planes[Chan_Max + 1];
    int nc = 0;
    for (Channel c : want) {
        out.chan[c] = 0.0f;
        if (!snap->planes[c].empty()) {
            chans[nc] = c;
            planes[nc++] = snap->planes[c].data();
        }
    }
    if (b.is_empty() || nc == 0)
        return;
    auto clampX = [&](int x) { return std::min(std::max(x, b.x()), b.r() - 1); };
    auto clampY = [&](int y) { return std::min(std::max(y, b.y()), b.t() - 1); };
    auto offset = [&](int x, int y) { return static_cast<std::size_t>(y - b.y()) * b.w() + (x - b.x()); };
    auto pixelAt = [&](float x, float y) {
        // The pixel that covers the point, clamped into the box before the cast.
        x = std::min(std::max(x, static_cast<float>(b.x())), static_cast<float>(b.r()));
        y = std::min(std::max(y, static_cast<float>(b.y())), static_cast<float>(b.t()));
        const std::size_t at = offset(clampX(static_cast<int>(std::floor(x))), clampY(static_cast<int>(std::floor(y))));
        for (int k = 0; k < nc; ++k)
            out.chan[chans[k]] = planes[k][at];
    };

    // NaN reads the box's corner pixel.
    if (std::isnan(cx))
        cx = static_cast<float>(b.x()) + 0.5f;
    if (std::isnan(cy))
        cy = static_cast<float>(b.y()) + 0.5f;
    // No filter object: a box over the footprint, so a point on a pixel border
    // (a texture's corner) reads the pixels that meet there, not a cubic's lobes.
    const bool box = filter == nullptr;
    if (!box && filter->type() == Filter::Impulse) {
        pixelAt(cx, cy);
        return;
    }
    const auto weight = [&](float d) { return box ? (std::fabs(d) <= 0.5f ? 1.0f : 0.0f) : filter->weight(d); };
    const float support = box ? 0.5f : filter->support();
    if (!std::isfinite(w) || w < 0.0f)
        w = 0.0f;
    if (!std::isfinite(h) || h < 0.0f)
        h = 0.0f;
    // The kernel stretches over footprints wider than a pixel, never beyond the box's size.
    const float sx = std::max(1.0f, std::min(w, static_cast<float>(b.w())));
    const float sy = std::max(1.0f, std::min(h, static_cast<float>(b.h())));
    const float rx = support * sx, ry = support * sy;
    // Beyond the kernel's reach every tap clamps to the edge; this keeps far
    // and infinite positions to a finite number of taps.
    cx = std::min(std::max(cx, static_cast<float>(b.x()) - rx - 1.0f), static_cast<float>(b.r()) + rx + 1.0f);
    cy = std::min(std::max(cy, static_cast<float>(b.y()) - ry - 1.0f), static_cast<float>(b.t()) + ry + 1.0f);
    const float u = cx - 0.5f, v = cy - 0.5f;
    const int i0 = static_cast<int>(std::ceil(u - rx)), i1 = static_cast<int>(std::floor(u + rx));
    const int j0 = static_cast<int>(std::ceil(v - ry)), j1 = static_cast<int>(std::floor(v + ry));
    Taps wx(i1 - i0 + 1), wy(j1 - j0 + 1);
    float sumX = 0.0f, sumY = 0.0f;
    for (int i = i0; i <= i1; ++i)
        sumX += wx[i - i0] = weight((static_cast<float>(i) - u) / sx);
    for (int j = j0; j <= j1; ++j)
        sumY += wy[j - j0] = weight((static_cast<float>(j) - v) / sy);
    const double total = static_cast<double>(sumX) * sumY;
    if (total == 0.0) {
        pixelAt(cx, cy);
        return;
    }
    // The taps of one row with a weight, as (offset in the row, weight).
    const int nx = i1 - i0 + 1;
    Taps columnWeight(nx);
    std::vector<std::size_t> manyColumns(nx > 64 ? nx : 0);
    std::size_t fewColumns[64];
    std::size_t* column = nx > 64 ? manyColumns.data() : fewColumns;
    int used = 0;
    for (int i = i0; i <= i1; ++i)
        if (wx[i - i0] != 0.0f) {
            column[used] = static_cast<std::size_t>(clampX(i) - b.x());
            columnWeight[used++] = wx[i - i0];
        }
    double sums[Chan_Max + 1];
    std::fill(sums, sums + nc, 0.0);
    for (int j = j0; j <= j1; ++j) {
        if (wy[j - j0] == 0.0f)
            continue;
        const std::size_t row = offset(b.x(), clampY(j));
        const double rowWeight = wy[j - j0];
        if (nc == 3) {
            // The usual colour texture: the same sums in the same order, in registers.
            double s0 = sums[0], s1 = sums[1], s2 = sums[2];
            for (int t = 0; t < used; ++t) {
                const double wgt = static_cast<double>(columnWeight[t]) * rowWeight;
                const std::size_t at = row + column[t];
                s0 += wgt * planes[0][at];
                s1 += wgt * planes[1][at];
                s2 += wgt * planes[2][at];
            }
            sums[0] = s0;
            sums[1] = s1;
            sums[2] = s2;
            continue;
        }
        for (int t = 0; t < used; ++t) {
            const double wgt = static_cast<double>(columnWeight[t]) * rowWeight;
            const std::size_t at = row + column[t];
            for (int k = 0; k < nc; ++k)
                sums[k] += wgt * planes[k][at];
        }
    }
    for (int k = 0; k < nc; ++k)
        out.chan[chans[k]] = static_cast<float>(sums[k] / total);
}

} // namespace Image
} // namespace Norv
