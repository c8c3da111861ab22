#include <RayRender/RayTexture.h>

#include <Norv/Image/Filter.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <cmath>
#include <emmintrin.h>
#include <type_traits>

namespace Ambrel {
namespace Ray {

using namespace Norv::Image;

namespace {

constexpr int kBox = -1;

// The host's box over the footprint (no filter object).
inline float box(float d) { return std::fabs(d) <= 0.5f ? 1.0f : 0.0f; }

// std::floor and std::ceil as ints, without a library call where the value fits easily.
inline int floorToInt(float x)
{
    if (!(std::fabs(x) < 1e9f))
        return static_cast<int>(std::floor(x));
    const int i = static_cast<int>(x);
    return static_cast<float>(i) > x ? i - 1 : i;
}

inline int ceilToInt(float x)
{
    if (!(std::fabs(x) < 1e9f))
        return static_cast<int>(std::ceil(x));
    const int i = static_cast<int>(x);
    return static_cast<float>(i) < x ? i + 1 : i;
}

// kernel of four distances at once: the same operations lane by lane, so the same bits.
template <int K> inline __m128 kernel4(__m128 d)
{
    const __m128 a = _mm_and_ps(d, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    const __m128 one = _mm_set1_ps(1.0f);
    if (K == kBox)
        return _mm_and_ps(_mm_cmple_ps(a, _mm_set1_ps(0.5f)), one);
    if (K == Filter::Linear)
        return _mm_and_ps(_mm_cmplt_ps(a, one), _mm_sub_ps(one, a));
    const __m128 inner = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(1.5f), a), a), a),
                                               _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.5f), a), a)),
                                    one);
    const __m128 outer =
        _mm_add_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(-0.5f), a), a), a),
                                         _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.5f), a), a)),
                              _mm_mul_ps(_mm_set1_ps(4.0f), a)),
                   _mm_set1_ps(2.0f));
    const __m128 isInner = _mm_cmplt_ps(a, one);
    const __m128 isOuter = _mm_andnot_ps(isInner, _mm_cmplt_ps(a, _mm_set1_ps(2.0f)));
    return _mm_or_ps(_mm_and_ps(isInner, inner), _mm_and_ps(isOuter, outer));
}

// One axis's weights, the filter's (or the box's) at (i - c) / s for i in [i0, i1], into w, and their float sum in
// tap order; four at a time. A quotient by 1 is the dividend itself: a footprint of a pixel
// or less divides not.
template <int K> float weighAxis(const Filter* filter, int i0, int i1, float c, float s, float* w)
{
    const int n = i1 - i0 + 1;
    int k = 0;
    const __m128 centre = _mm_set1_ps(c), scale = _mm_set1_ps(s);
    for (; k + 4 <= n; k += 4) {
        __m128 d =
            _mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(i0 + k), _mm_setr_epi32(0, 1, 2, 3))), centre);
        if (s != 1.0f)
            d = _mm_div_ps(d, scale);
        _mm_storeu_ps(w + k, kernel4<K>(d));
    }
    for (; k < n; ++k) {
        const float d = static_cast<float>(i0 + k) - c;
        const float x = s != 1.0f ? d / s : d;
        w[k] = K == kBox ? box(x) : filter->weight(x);
    }
    float sum = 0.0f;
    for (k = 0; k < n; ++k)
        sum += w[k];
    return sum;
}

// Values on the stack for the usual small footprints.
template <typename T> class Scratch {
public:
    explicit Scratch(int n) : m_many(n > kFew ? n : 0), m_p(n > kFew ? m_many.data() : m_few) {}
    T& operator[](int i) { return m_p[i]; }

private:
    static constexpr int kFew = 64;
    T m_few[kFew];
    std::vector<T> m_many;
    T* m_p;
};

} // namespace

std::unique_ptr<RayTexture> RayTexture::read(Iop& image)
{
    if (!image.valid())
        image.validate(true);
    auto t = std::unique_ptr<RayTexture>(new RayTexture);
    t->m_box = image.info();
    t->m_planes.assign(Chan_Max + 1, nullptr);
    t->m_facts.assign(Chan_Max + 1, PlaneFacts());
    const ChannelSet channels = image.channels();
    const Box& b = t->m_box;
    if (b.is_empty() || channels.empty())
        return t;
    const std::size_t area = static_cast<std::size_t>(b.w()) * b.h();
    std::vector<Channel> list = channels.toVector();
    // Not zeroed first: every value is read from a row below, and a large texture's pages
    // are touched as its rows come, between the looks at an abort.
    t->m_values.reset(new float[area * list.size()]);
    for (std::size_t k = 0; k < list.size(); ++k)
        t->m_planes[list[k]] = t->m_values.get() + k * area;
    Row row(b.x(), b.r());
    for (int y = b.y(); y < b.t(); ++y) {
        // A large texture takes seconds: an interrupt stops it between rows, and a texture
        // read in part is not kept.
        if (image.aborted())
            return nullptr;
        image.get(y, b.x(), b.r(), channels, row);
        for (std::size_t k = 0; k < list.size(); ++k)
            std::copy(row[list[k]] + b.x(), row[list[k]] + b.r(),
                      t->m_values.get() + k * area + static_cast<std::size_t>(y - b.y()) * b.w());
    }
    for (Channel c : list) {
        PlaneFacts& f = t->m_facts[c];
        const float* p = t->m_planes[c];
        uint32_t first;
        std::memcpy(&first, p, sizeof first);
        // Four values a step, so that the scene build's pass over the pixels stays short.
        const __m128i firstBits = _mm_set1_epi32(static_cast<int>(first));
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
        __m128i same4 = _mm_set1_epi32(-1);
        __m128 finite4 = _mm_castsi128_ps(_mm_set1_epi32(-1)), most4 = _mm_setzero_ps();
        std::size_t i = 0;
        for (; i + 4 <= area; i += 4) {
            const __m128 v = _mm_loadu_ps(p + i);
            const __m128 a = _mm_and_ps(v, absMask);
            same4 = _mm_and_si128(same4, _mm_cmpeq_epi32(_mm_castps_si128(v), firstBits));
            finite4 = _mm_and_ps(finite4, _mm_cmple_ps(a, largest)); // false for NaN and infinities
            most4 = _mm_max_ps(a, most4);
        }
        float mostLanes[4];
        _mm_storeu_ps(mostLanes, most4);
        unsigned same = _mm_movemask_epi8(same4) == 0xFFFF ? 1u : 0u;
        unsigned finite = _mm_movemask_ps(finite4) == 0xF ? 1u : 0u;
        float most = std::max(std::max(mostLanes[0], mostLanes[1]), std::max(mostLanes[2], mostLanes[3]));
        for (; i < area; ++i) {
            uint32_t bits;
            std::memcpy(&bits, p + i, sizeof bits);
            const float a = std::fabs(p[i]);
            same &= bits == first ? 1u : 0u;
            finite &= a <= std::numeric_limits<float>::max() ? 1u : 0u;
            most = a > most ? a : most;
        }
        f.uniform = same != 0;
        f.finite = finite != 0;
        f.value = p[0];
        f.maxAbs = most;
    }
    return t;
}

void RayTexture::sample(float cx, float cy, float w, float h, const Filter* filter, const Channel* wanted, int count,
                        Pixel& out) const
{
    lookup(cx, cy, w, h, filter, wanted, count, out, false);
}

void RayTexture::sampleInHostOrder(float cx, float cy, float w, float h, const Filter* filter, const Channel* wanted,
                                   int count, Pixel& out) const
{
    lookup(cx, cy, w, h, filter, wanted, count, out, true);
}

void RayTexture::lookup(float cx, float cy, float w, float h, const Filter* filter, const Channel* wanted, int count,
                        Pixel& out, bool hostOrder) const
{
    const Box& b = m_box;
    Channel chans[Chan_Max + 1];
    const float* planes[Chan_Max + 1];
    int nc = 0;
    for (int k = 0; k < count; ++k) {
        const Channel c = wanted[k];
        out.chan[c] = 0.0f;
        if (m_planes[c]) {
            chans[nc] = c;
            planes[nc++] = m_planes[c];
        }
    }
    if (b.is_empty() || nc == 0)
        return;
    auto clampX = [&](int x) { return std::min(std::max(x, b.x()), b.r() - 1); };
    auto clampY = [&](int y) { return std::min(std::max(y, b.y()), b.t() - 1); };
    auto offset = [&](int x, int y) { return static_cast<std::size_t>(y - b.y()) * b.w() + (x - b.x()); };
    auto pixelAt = [&](float x, float y) {
        x = std::min(std::max(x, static_cast<float>(b.x())), static_cast<float>(b.r()));
        y = std::min(std::max(y, static_cast<float>(b.y())), static_cast<float>(b.t()));
        const std::size_t at = offset(clampX(static_cast<int>(std::floor(x))), clampY(static_cast<int>(std::floor(y))));
        for (int k = 0; k < nc; ++k)
            out.chan[chans[k]] = planes[k][at];
    };

    if (std::isnan(cx))
        cx = static_cast<float>(b.x()) + 0.5f;
    if (std::isnan(cy))
        cy = static_cast<float>(b.y()) + 0.5f;
    const int type = filter ? filter->type() : kBox;
    if (type == Filter::Impulse) {
        pixelAt(cx, cy);
        return;
    }
    const float support = type == kBox ? 0.5f : (type == Filter::Linear ? 1.0f : 2.0f);
    if (!std::isfinite(w) || w < 0.0f)
        w = 0.0f;
    if (!std::isfinite(h) || h < 0.0f)
        h = 0.0f;
    const float sx = std::max(1.0f, std::min(w, static_cast<float>(b.w())));
    const float sy = std::max(1.0f, std::min(h, static_cast<float>(b.h())));
    const float rx = support * sx, ry = support * sy;
    cx = std::min(std::max(cx, static_cast<float>(b.x()) - rx - 1.0f), static_cast<float>(b.r()) + rx + 1.0f);
    cy = std::min(std::max(cy, static_cast<float>(b.y()) - ry - 1.0f), static_cast<float>(b.t()) + ry + 1.0f);
    const float u = cx - 0.5f, v = cy - 0.5f;
    const int i0 = ceilToInt(u - rx), i1 = floorToInt(u + rx);
    const int j0 = ceilToInt(v - ry), j1 = floorToInt(v + ry);
    const int nx = i1 - i0 + 1;
    Scratch<float> wx(nx), wy(j1 - j0 + 1);
    float sumX, sumY;
    if (type == kBox) {
        sumX = weighAxis<kBox>(filter, i0, i1, u, sx, &wx[0]);
        sumY = weighAxis<kBox>(filter, j0, j1, v, sy, &wy[0]);
    } else if (type == Filter::Linear) {
        sumX = weighAxis<Filter::Linear>(filter, i0, i1, u, sx, &wx[0]);
        sumY = weighAxis<Filter::Linear>(filter, j0, j1, v, sy, &wy[0]);
    } else {
        sumX = weighAxis<Filter::Cubic>(filter, i0, i1, u, sx, &wx[0]);
        sumY = weighAxis<Filter::Cubic>(filter, j0, j1, v, sy, &wy[0]);
    }
    const double total = static_cast<double>(sumX) * sumY;
    if (total == 0.0) {
        pixelAt(cx, cy);
        return;
    }
    Scratch<float> columnWeight(nx);
    Scratch<std::size_t> column(nx);
    int used = 0;
    for (int i = i0; i <= i1; ++i)
        if (wx[i - i0] != 0.0f) {
            column[used] = static_cast<std::size_t>(clampX(i) - b.x());
            columnWeight[used++] = wx[i - i0];
        }
    if (!hostOrder && bounded(chans, planes, nc, j0, j1, &wy[0], used, &column[0], &columnWeight[0], total, out))
        return;
    // Each channel's sum alone, in tap order: as the host adds them. A fixed count of
    // channels keeps the sums in registers.
    double sums[Chan_Max + 1];
    std::fill(sums, sums + nc, 0.0);
    auto rows = [&](auto channelCount) {
        constexpr int NC = decltype(channelCount)::value; // 0: nc of them
        const int n = NC ? NC : nc;
        for (int j = j0; j <= j1; ++j) {
            if (wy[j - j0] == 0.0f)
                continue;
            const std::size_t row = offset(b.x(), clampY(j));
            const double rowWeight = wy[j - j0];
            for (int t = 0; t < used; ++t) {
                const double wgt = static_cast<double>(columnWeight[t]) * rowWeight;
                const std::size_t at = row + column[t];
                for (int k = 0; k < n; ++k)
                    sums[k] += wgt * planes[k][at];
            }
        }
    };
    if (nc == 3)
        rows(std::integral_constant<int, 3>());
    else if (nc == 4)
        rows(std::integral_constant<int, 4>());
    else
        rows(std::integral_constant<int, 0>());
    for (int k = 0; k < nc; ++k)
        out.chan[chans[k]] = static_cast<float>(sums[k] / total);
}

// The host's sum runs tap after tap, each addition waiting for the last. Here the same sum is
// taken in another order (a uniform plane: its value times the two axes' weight sums; any
// other: row by row) with a bound on how far either order can be from the exact sum (at most
// one rounding per tap, per addition and per product, each relative 2^-53 of the terms'
// absolute sum). Where the whole interval that bound allows gives one float, that float is the
// host's; otherwise (a quotient within that bound of a float rounding step, or values that
// are not finite) the caller takes the host's order.
bool RayTexture::bounded(const Channel* chans, const float* const* planes, int nc, int j0, int j1, const float* wy,
                         int used, const std::size_t* column, const float* columnWeight, double total, Pixel& out) const
{
    const Box& b = m_box;
    double sx = 0.0, sxAbs = 0.0, sy = 0.0, syAbs = 0.0;
    for (int t = 0; t < used; ++t) {
        sx += columnWeight[t];
        sxAbs += std::fabs(static_cast<double>(columnWeight[t]));
    }
    int rows = 0;
    for (int j = j0; j <= j1; ++j)
        if (wy[j - j0] != 0.0f) {
            sy += wy[j - j0];
            syAbs += std::fabs(static_cast<double>(wy[j - j0]));
            ++rows;
        }
    constexpr double u = 1.0 / 9007199254740992.0; // 2^-53
    const double roundings = static_cast<double>(used) * rows + used + rows + 8;
    const double inverseTotal = 2.0 / std::fabs(total);
    float result[Chan_Max + 1];
    for (int k = 0; k < nc; ++k) {
        const PlaneFacts& f = m_facts[chans[k]];
        if (!f.finite)
            return false;
        const double reach = static_cast<double>(f.maxAbs) * sxAbs * syAbs; // at least the terms' absolute sum
        double sum;
        if (reach == 0.0) {
            sum = 0.0; // every term a zero: the host's sum is +0
        } else if (f.uniform) {
            sum = static_cast<double>(f.value) * sx * sy;
        } else {
            sum = 0.0;
            for (int j = j0; j <= j1; ++j) {
                if (wy[j - j0] == 0.0f)
                    continue;
                const float* row =
                    planes[k] + static_cast<std::size_t>(std::min(std::max(j, b.y()), b.t() - 1) - b.y()) * b.w();
                double r = 0.0;
                for (int t = 0; t < used; ++t)
                    r += static_cast<double>(columnWeight[t]) * row[column[t]];
                sum += wy[j - j0] * r;
            }
        }
        if (reach == 0.0) {
            result[k] = static_cast<float>(sum / total);
            continue;
        }
        // The host's quotient is within the sums' margin over |total| of this one, and within
        // one rounding of each quotient; every step here rounds too, so all of it doubled.
        const double q = sum / total;
        const double reachQ = (8.0 * u * (roundings * reach + std::fabs(sum))) * inverseTotal + 8.0 * u * std::fabs(q);
        const float lo = static_cast<float>(q - reachQ), hi = static_cast<float>(q + reachQ);
        uint32_t loBits, hiBits;
        std::memcpy(&loBits, &lo, sizeof lo);
        std::memcpy(&hiBits, &hi, sizeof hi);
        if (loBits != hiBits || !std::isfinite(lo))
            return false;
        result[k] = lo;
    }
    for (int k = 0; k < nc; ++k)
        out.chan[chans[k]] = result[k];
    return true;
}

const RayTexture* RayTextureSet::find(Iop* image)
{
    if (!image)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_textures.find(image);
    if (found != m_textures.end())
        return found->second.get();
    std::unique_ptr<RayTexture> t = RayTexture::read(*image);
    if (!t)
        return nullptr;
    return (m_textures[image] = std::move(t)).get();
}

void RayTextureSet::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_textures.clear();
    m_generation.fetch_add(1, std::memory_order_acq_rel);
}

const RayTexture* RayTextureCache::find(RayTextureSet& set, Iop* image)
{
    const uint64_t generation = set.generation();
    if (generation != m_generation) {
        std::fill(m_images, m_images + kSlots, nullptr);
        m_generation = generation;
    }
    for (int i = 0; i < kSlots; ++i)
        if (m_images[i] == image && image)
            return m_textures[i];
    const RayTexture* t = set.find(image);
    if (!t)
        return nullptr;
    m_images[m_next] = image;
    m_textures[m_next] = t;
    m_next = (m_next + 1) % kSlots;
    return t;
}

} // namespace Ray
} // namespace Ambrel
