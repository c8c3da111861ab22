// Filters and Iop::sample.
#include <Norv/Image/Filter.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include "SampleCache.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Norv {
namespace Image {

const char* const Filter::names[] = {"impulse", "box", "triangle", "cubic", nullptr};

float Filter::support() const
{
    switch (type_) {
    case Impulse:
        return 0.0f;
    case Cubic:
        return 4.0f;
    case Triangle:
        return 2.0f;
    default:
        return 1.0f;
    }
}

float Filter::weight(float d) const
{
    d = std::fabs(d);
    switch (type_) {
    case Impulse:
        return d == 0.0f ? 1.0f : 0.0f;
    case Box:
        return d <= 1.0f ? 1.0f : 0.0f;
    case Triangle:
        return std::max(0.0f, 1.0f - 0.5f * d);
    case Cubic: // Keys, a = -0.5, one footprint wide each side of its centre lobe
        d *= 0.5f;
        if (d < 1.0f)
            return (1.5f * d - 2.5f) * d * d + 1.0f;
        if (d < 2.0f)
            return ((-0.5f * d + 2.5f) * d - 4.0f) * d + 2.0f;
        return 0.0f;
    default:
        return d <= 1.0f ? 1.0f : 0.0f;
    }
}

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

void Iop::sample(float cx, float cy, float w, float h, Filter* filter, Pixel& out)
{
    std::shared_ptr<const SampleSnapshot> snap = samplePixels();
    const Box& b = snap->box;
    ChannelSet want = out.channels.empty() ? snap->channels : out.channels;
    for (Channel c : want)
        out.chan[c] = 0.0f;
    if (b.is_empty())
        return;
    // NaN reads the box's corner; other positions, infinite ones too, are clamped into the box.
    if (std::isnan(cx))
        cx = static_cast<float>(b.x()) + 0.5f;
    if (std::isnan(cy))
        cy = static_cast<float>(b.y()) + 0.5f;
    cx = std::min(std::max(cx, static_cast<float>(b.x())), static_cast<float>(b.r()));
    cy = std::min(std::max(cy, static_cast<float>(b.y())), static_cast<float>(b.t()));
    if (!std::isfinite(w) || w < 0.0f)
        w = 0.0f;
    if (!std::isfinite(h) || h < 0.0f)
        h = 0.0f;
    w = std::min(w, static_cast<float>(b.w()));
    h = std::min(h, static_cast<float>(b.h()));

    auto clampX = [&](int x) { return std::min(std::max(x, b.x()), b.r() - 1); };
    auto clampY = [&](int y) { return std::min(std::max(y, b.y()), b.t() - 1); };
    auto at = [&](Channel c, int x, int y) {
        const std::vector<float>& p = snap->planes[c];
        return p.empty() ? 0.0f : p[static_cast<std::size_t>(y - b.y()) * b.w() + (x - b.x())];
    };
    bool impulse = filter && filter->type() == Filter::Impulse;
    if (impulse) {
        int x = clampX(static_cast<int>(std::floor(cx))), y = clampY(static_cast<int>(std::floor(cy)));
        for (Channel c : want)
            out.chan[c] = at(c, x, y);
        return;
    }
    // Footprint half sizes, never below half a pixel; the kernel's unit is the half size.
    float hx = std::max(w, 1.0f) * 0.5f, hy = std::max(h, 1.0f) * 0.5f;
    float support = filter ? filter->support() : 1.0f;
    int x0 = clampX(static_cast<int>(std::floor(cx - hx * support))),
        x1 = clampX(static_cast<int>(std::ceil(cx + hx * support)));
    int y0 = clampY(static_cast<int>(std::floor(cy - hy * support))),
        y1 = clampY(static_cast<int>(std::ceil(cy + hy * support)));
    std::vector<float> wx(static_cast<std::size_t>(x1 - x0 + 1)), wy(static_cast<std::size_t>(y1 - y0 + 1));
    auto weigh = [&](float d) { return filter ? filter->weight(d) : (std::fabs(d) <= 1.0f ? 1.0f : 0.0f); };
    for (int x = x0; x <= x1; ++x)
        wx[x - x0] = weigh((static_cast<float>(x) + 0.5f - cx) / hx);
    for (int y = y0; y <= y1; ++y)
        wy[y - y0] = weigh((static_cast<float>(y) + 0.5f - cy) / hy);
    double total = 0.0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            total += static_cast<double>(wx[x - x0]) * wy[y - y0];
    if (total == 0.0) {
        int x = clampX(static_cast<int>(std::floor(cx))), y = clampY(static_cast<int>(std::floor(cy)));
        for (Channel c : want)
            out.chan[c] = at(c, x, y);
        return;
    }
    for (Channel c : want) {
        if (snap->planes[c].empty())
            continue;
        double sum = 0.0;
        for (int y = y0; y <= y1; ++y) {
            if (wy[y - y0] == 0.0f)
                continue;
            for (int x = x0; x <= x1; ++x)
                sum += static_cast<double>(wx[x - x0]) * wy[y - y0] * at(c, x, y);
        }
        out.chan[c] = static_cast<float>(sum / total);
    }
}

} // namespace Image
} // namespace Norv
