#include <Tracker/ImageBuffer.h>

#include <Tracker/ImageBufferUtils.h>

#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Transform.h>
#include <Norv/Image/Vector3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Norv {
namespace Image {

namespace {

ChannelSet firstChannels(int n)
{
    ChannelSet set;
    for (int c = 1; c <= n && c <= Chan_Max; ++c)
        set.insert(static_cast<Channel>(c));
    return set;
}

// The first op at or above `op` whose validation failed (a frame file of a
// sequence that is missing, say), or null.
const Op* opInError(const Op* op, int depth = 0)
{
    if (!op || depth > 64)
        return nullptr;
    if (op->hasError())
        return op;
    for (int i = 0; i < op->inputs(); ++i)
        if (const Op* found = opInError(op->input(i), depth + 1))
            return found;
    return nullptr;
}

} // namespace

template <class T> ImageBuffer<T>::ImageBuffer() : NoIop(nullptr), ownFormat(1, 1), lut(LUT::getLut(0)) {}

template <class T>
ImageBuffer<T>::ImageBuffer(int w, int h, int d)
    : NoIop(nullptr), width(w), height(h), depth(d), fullWidth(w), fullHeight(h), rowStride(w * d),
      pixels(new T[static_cast<std::size_t>(std::max(0L, static_cast<long>(w) * h * d))]), ownFormat(1, 1),
      lut(LUT::getLut(0))
{}

template <class T> ImageBuffer<T>::ImageBuffer(const ImageBuffer& other) : ImageBuffer() { *this = other; }

template <class T> ImageBuffer<T>& ImageBuffer<T>::operator=(const ImageBuffer& other)
{
    if (this == &other)
        return *this;
    allocate(other.width, other.height, other.depth);
    originX = other.originX;
    originY = other.originY;
    fullWidth = other.fullWidth;
    fullHeight = other.fullHeight;
    if (pixels && other.pixels)
        std::copy(other.pixels, other.pixels + elementCount(), pixels);
    lut = other.lut;
    return *this;
}

template <class T> ImageBuffer<T>::~ImageBuffer() { delete[] pixels; }

namespace {

// A size beyond the machine's memory is refused before it is asked for, and
// the buffer stays as it was: the caller's out-of-memory path runs without the
// allocator being pushed past its own limits.
void refuseBeyondMemory(int w, int h, int d, std::size_t elementSize)
{
    static const double physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    const double bytes = static_cast<double>(w) * h * d * static_cast<double>(elementSize);
    if (physical > 0.0 && bytes > physical)
        throw std::bad_alloc();
}

} // namespace

template <class T> void ImageBuffer<T>::resize(int w, int h, int d)
{
    if (w > 0 && h > 0 && d > 0)
        refuseBeyondMemory(w, h, d, sizeof(T));
    const long n = static_cast<long>(w) * h * d;
    // The sizing constructor's array of a zero count goes too: empty means no array.
    if (n != elementCount() || (n >= 1) != (pixels != nullptr)) {
        delete[] pixels;
        pixels = nullptr;
        if (n >= 1)
            pixels = new T[static_cast<std::size_t>(n)];
    }
    if (n < 1)
        w = h = d = 0;
    width = w;
    height = h;
    depth = d;
    rowStride = w * d;
    // The published box follows the new size; a buffer that publishes this
    // size already (refilled at the size it had) is left as it is.
    if (n > 0 && !publishes(w, h, d)) {
        invalidate();
        validate(true);
    }
}

template <class T> bool ImageBuffer<T>::publishes(int w, int h, int d) const
{
    return valid() && pixels && info_.x() == 0 && info_.y() == 0 && info_.r() == w && info_.t() == h &&
           ownFormat.width() == w && ownFormat.height() == h && info_.channels() == firstChannels(d);
}

template <class T> void ImageBuffer<T>::allocate(int w, int h, int d)
{
    resize(w, h, d);
    originX = originY = 0;
    fullWidth = width;
    fullHeight = height;
}

template <class T> bool ImageBuffer<T>::sameDimensions(const ImageBuffer& other) const
{
    return width == other.width && height == other.height && depth == other.depth;
}

template <class T>
bool ImageBuffer<T>::extractRegion(short x, short y, short w, short h, ImageBuffer& destination) const
{
    if (x < 0 || y < 0 || x + w > width || y + h > height)
        return false;
    const int ox = originX + x, oy = originY + y, fw = fullWidth, fh = fullHeight;
    destination.allocate(w, h, depth);
    destination.originX = ox;
    destination.originY = oy;
    destination.fullWidth = fw;
    destination.fullHeight = fh;
    if (!destination.pixels)
        return true;
    for (int row = 0; row < h; ++row)
        std::memcpy(destination.pixels + static_cast<long>(row) * destination.rowStride,
                    pixels + static_cast<long>(y + row) * rowStride + x * depth,
                    sizeof(T) * static_cast<std::size_t>(w) * depth);
    return true;
}

std::recursive_mutex& sourceSetupMutex()
{
    static std::recursive_mutex m;
    return m;
}

template <class T>
bool ImageBuffer<T>::FillBuffer(Iop* input, int left, int right, int bottom, int top, const ChannelSet& channels,
                                bool wholeFormat, bool inputValidated)
{
    if (right < left || top < bottom || !input) {
        std::cerr << "ImageBuffer::FillBuffer invalid dimensions " << std::endl;
        return false;
    }
    std::unique_lock<std::recursive_mutex> setup(sourceSetupMutex());
    if (!inputValidated) {
        input->invalidate();
        input->validate(true);
    }
    throwIfFillAborted(this);
    const Format& fmt = input->format();
    // The box is written into a whole-format buffer at its own place: it must lie inside.
    if (wholeFormat && (left < 0 || bottom < 0 || right >= fmt.width() || top >= fmt.height())) {
        std::cerr << "ImageBuffer::FillBuffer invalid dimensions " << std::endl;
        return false;
    }
    const int w = wholeFormat ? fmt.width() : right - left + 1;
    const int h = wholeFormat ? fmt.height() : top - bottom + 1;
    const ChannelSet set = channels & input->channels();
    const std::vector<Channel> order = set.toVector();
    if (order.empty()) {
        // An input that has no channels because it failed says why.
        if (const Op* failed = input->channels().empty() ? opInError(input) : nullptr) {
            const std::string why = failed->errorMessage();
            throw "NorvImage error encountered by fillBuffer(). Operator " + failed->node_name() +
                " reported: " + (why.empty() ? std::string("unexpected error state") : why);
        }
        throw std::string("ImageBuffer error: requested image has depth of 0.");
    }
    resize(w, h, static_cast<int>(order.size()));
    originX = left;
    originY = bottom;
    fullWidth = fmt.width();
    fullHeight = fmt.height();

    input->forget_request();
    input->request(left, bottom, right + 1, top + 1, set, 1);
    setup.unlock();
    Row row(left, right + 1);
    for (int yy = bottom; yy <= top; ++yy) {
        input->get(yy, left, right + 1, set, row);
        T* dst = wholeFormat ? pixels + static_cast<long>(yy) * rowStride + left * depth
                             : pixels + static_cast<long>(yy - bottom) * rowStride;
        if (order.size() == 3) {
            // The usual colour fill: each pixel's three values in one pass.
            const float *r = row[order[0]] + left, *g = row[order[1]] + left, *b = row[order[2]] + left;
            if constexpr (std::is_same<T, float>::value) {
                interleaveRgb(r, g, b, right - left + 1, dst);
                continue;
            }
            for (int i = 0; i <= right - left; ++i) {
                dst[3 * i] = static_cast<T>(r[i]);
                dst[3 * i + 1] = static_cast<T>(g[i]);
                dst[3 * i + 2] = static_cast<T>(b[i]);
            }
            continue;
        }
        for (std::size_t k = 0; k < order.size(); ++k) {
            const float* src = row[order[k]];
            for (int i = 0; i <= right - left; ++i)
                dst[i * depth + k] = static_cast<T>(src[left + i]);
        }
    }
    return true;
}

template <class T> bool ImageBuffer<T>::fillFromOperator(Iop* op, int n, int w, int h, bool operatorValidated)
{
    if (!operatorValidated) {
        op->invalidate();
        op->validate(true);
    }
    throwIfFillAborted(this);
    if (w == -1)
        w = op->format().width();
    if (h == -1)
        h = op->format().height();
    const ChannelSet set = firstChannels(n);
    op->forget_request();
    op->request(0, 0, w, h, set, 1);
    const int fw = op->format().width(), fh = op->format().height();
    allocate(w, h, n);
    fullWidth = fw;
    fullHeight = fh;
    if (!pixels)
        return true;
    Row row(0, width);
    for (int yy = 0; yy < height; ++yy) {
        op->get(yy, 0, width, set, row);
        T* dst = pixels + static_cast<long>(yy) * rowStride;
        for (int z = 1; z <= depth; ++z) {
            const float* src = row[z];
            for (int col = 0; col < width; ++col)
                dst[col * depth + z - 1] = static_cast<T>(src[col]);
        }
    }
    return true;
}

namespace {

// Length of [a, b) within [lo, hi), as the host's Transform weighs a tap.
inline float boxOverlap(float a, float b, float lo, float hi)
{
    return std::max(0.f, std::min(b, hi) - std::max(a, lo));
}

// The host's Transform of in scaled by (w / width, h / height), read back
// over w x h as fillFromOperator reads it: the same matrix, box, footprint,
// taps and sums in the same order, so the same bits, without the rows and
// vectors the operator makes for every output row and pixel. A scale has no
// shear or perspective, so x and y map apart: a column's taps and weights
// are the same on every row and a row's on every column, each found once
// (the values each pixel's own mapping gives). False, with out untouched,
// for a matrix that is not such a scale: the caller then asks the operator.
bool shrinkLikeTransform(const ImageBuffer<float>& in, ImageBuffer<float>& out, int w, int h)
{
    Matrix4 m;
    m.scale(static_cast<float>(static_cast<double>(w) / in.width),
            static_cast<float>(static_cast<double>(h) / in.height), 1.f);
    bool ok = true;
    const Matrix4 inverse = m.inverse(&ok);
    if (!ok || in.width <= 0 || in.height <= 0 || inverse(0, 1) != 0.f || inverse(1, 0) != 0.f ||
        inverse(3, 0) != 0.f || inverse(3, 1) != 0.f)
        return false;
    out.allocate(w, h, in.depth);
    out.fullWidth = in.width;
    out.fullHeight = in.height;
    if (!out.pixels)
        return true;
    std::fill(out.pixels, out.pixels + out.elementCount(), 0.f);
    const float footX = std::max(1.f, std::fabs(inverse(0, 0)) + std::fabs(inverse(0, 1)));
    const float footY = std::max(1.f, std::fabs(inverse(1, 0)) + std::fabs(inverse(1, 1)));
    // The operator's box: the input's corners mapped, rounding forgiven.
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (int k = 0; k < 4; ++k) {
        const Vector3 p = m.project(Vector3(float(k & 1 ? in.width : 0), float(k & 2 ? in.height : 0), 0));
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    const float eps = 1e-4f;
    const Box box(int(std::floor(x0 + eps)), int(std::floor(y0 + eps)), int(std::ceil(x1 - eps)),
                  int(std::ceil(y1 - eps)));
    const Box input(0, 0, in.width, in.height);
    const int depth = in.depth;
    struct Taps {
        int i0 = 0, i1 = 0, at = 0;
        float sum = 0;
    };
    std::vector<Taps> columns;
    std::vector<float> columnWeights, wy;
    // Per input row the sums across of every output column and channel
    // (`across`), made once (`made`); `live` marks the columns that give any.
    std::vector<float> across, sums;
    std::vector<char> made, live;
    bool pairs = false;
    // One input row's sums across: line = 0, line += weight * value tap by tap.
    const auto columnSums = [&](const float* line, float* to) {
        std::size_t q = 0;
#if defined(__SSE2__)
        if (pairs) {
            // Two pixels a column: the first three lanes of two loads, the
            // last column apart so that no load reads past the row.
            const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f);
            const float* src = line + static_cast<long>(columns[0].i0) * 3;
            for (; q + 1 < columns.size(); ++q, src += 6) {
                const __m128 a = _mm_loadu_ps(src), b = _mm_loadu_ps(src + 3);
                _mm_storeu_ps(to + 3 * q, _mm_add_ps(_mm_add_ps(zero, _mm_mul_ps(one, a)), _mm_mul_ps(one, b)));
            }
        }
#endif
        for (; q < columns.size(); ++q) {
            const Taps& col = columns[q];
            if (!live[q])
                continue;
            const float* cw = columnWeights.data() + col.at;
            const float* src = line + static_cast<long>(col.i0) * depth;
            const int n = col.i1 - col.i0;
#if defined(__SSE2__)
            // The three channels in the first lanes of one load, each summed
            // in its own order as below; the fourth lane (the next pixel's
            // first value) is dropped, so a column ending at the row's last
            // pixel goes below and no load reads past the row.
            if (depth == 3 && col.i1 < in.width) {
                __m128 sum = _mm_setzero_ps();
                for (int i = 0; i < n; ++i, src += 3)
                    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(cw[i]), _mm_loadu_ps(src)));
                alignas(16) float lanes[4];
                _mm_store_ps(lanes, sum);
                to[q * 3] = lanes[0];
                to[q * 3 + 1] = lanes[1];
                to[q * 3 + 2] = lanes[2];
                continue;
            }
#endif
            if (depth == 3) {
                // The three channels side by side, each summed in its own order.
                float r = 0, g = 0, b = 0;
                for (int i = 0; i < n; ++i, src += 3) {
                    r += cw[i] * src[0];
                    g += cw[i] * src[1];
                    b += cw[i] * src[2];
                }
                to[q * 3] = r;
                to[q * 3 + 1] = g;
                to[q * 3 + 2] = b;
                continue;
            }
            for (int k = 0; k < depth; ++k) {
                float sum = 0;
                for (int i = 0; i < n; ++i)
                    sum += cw[i] * src[static_cast<long>(i) * depth + k];
                to[q * depth + k] = sum;
            }
        }
    };
    const auto taps = [](float a, float b, int lo, int hi, std::vector<float>& weights, Taps& t) {
        t.i0 = std::max(lo, int(std::floor(a)));
        t.i1 = std::min(hi, int(std::ceil(b)));
        t.at = static_cast<int>(weights.size());
        t.sum = 0;
        for (int i = t.i0; i < t.i1; ++i) {
            weights.push_back(boxOverlap(float(i), float(i + 1), a, b));
            t.sum += weights.back();
        }
    };
    for (int y = std::max(0, box.y()); y < std::min(h, box.t()); ++y) {
        const int cx = std::max(0, box.x()), cr = std::min(w, box.r());
        if (cr <= cx)
            continue;
        // The input rows and columns this output row reads.
        float ax0 = 1e30f, ay0 = 1e30f, ax1 = -1e30f, ay1 = -1e30f;
        for (int k = 0; k < 4; ++k) {
            const Vector3 p = inverse.project(Vector3(float(k & 1 ? cr : cx), float(k & 2 ? y + 1 : y), 0));
            ax0 = std::min(ax0, p.x);
            ax1 = std::max(ax1, p.x);
            ay0 = std::min(ay0, p.y);
            ay1 = std::max(ay1, p.y);
        }
        Box area(int(std::floor(ax0 - footX)), int(std::floor(ay0 - footY)), int(std::ceil(ax1 + footX)),
                 int(std::ceil(ay1 + footY)));
        area.intersect(input);
        if (area.is_empty())
            continue;
        float* dst = out.pixels + static_cast<long>(y) * out.rowStride;
        if (columns.empty()) {
            for (int ox = cx; ox < cr; ++ox) {
                const Vector3 c = inverse.project(Vector3(ox + 0.5f, y + 0.5f, 0));
                columns.emplace_back();
                taps(c.x - 0.5f * footX, c.x + 0.5f * footX, area.x(), area.r(), columnWeights, columns.back());
            }
            live.assign(columns.size(), 0);
            // A halving: every column the next two input columns, each weighing 1.
            pairs = depth == 3 && columns.size() > 1;
            for (std::size_t q = 0; q < columns.size(); ++q) {
                const Taps& col = columns[q];
                live[q] = col.i1 > col.i0 && col.sum > 0.f;
                pairs = pairs && live[q] && col.i1 - col.i0 == 2 && col.i0 == columns[0].i0 + 2 * int(q) &&
                        columnWeights[col.at] == 1.f && columnWeights[col.at + 1] == 1.f;
            }
            across.assign(std::size_t(in.height) * columns.size() * depth, 0.f);
            made.assign(std::size_t(in.height), 0);
        }
        const Vector3 c = inverse.project(Vector3(cx + 0.5f, y + 0.5f, 0));
        wy.clear();
        Taps row;
        taps(c.y - 0.5f * footY, c.y + 0.5f * footY, area.y(), area.t(), wy, row);
        if (row.i1 <= row.i0 || !(row.sum > 0.f))
            continue;
        const std::size_t values = columns.size() * depth;
        // Each input row's column sums once (an output row reading it sums
        // the same products in the same order), then down the rows every
        // value of the output row at once.
        for (int j = row.i0; j < row.i1; ++j)
            if (!made[j]) {
                made[j] = 1;
                columnSums(in.pixels + static_cast<long>(j) * in.rowStride, across.data() + std::size_t(j) * values);
            }
        sums.assign(values, 0.f);
        float* __restrict acc = sums.data();
        for (int j = row.i0; j < row.i1; ++j) {
            const float w = wy[j - row.i0];
            const float* __restrict h = across.data() + std::size_t(j) * values;
            for (std::size_t e = 0; e < values; ++e)
                acc[e] += w * h[e];
        }
        float* __restrict to = dst + static_cast<long>(cx) * depth;
        for (std::size_t q = 0; q < columns.size(); ++q) {
            if (!live[q])
                continue;
            const float norm = 1.f / (columns[q].sum * row.sum);
            for (int k = 0; k < depth; ++k)
                to[q * depth + k] = acc[q * depth + k] * norm;
        }
    }
    return true;
}

} // namespace

template <class T>
void ImageBuffer<T>::scale(std::vector<ImageBuffer<float>>& levels, int count, bool keepFirst, bool roundUp)
{
    if (count < 1) {
        levels.clear();
        return;
    }
    levels.resize(static_cast<std::size_t>(count));
    int prevW = width, prevH = height;
    for (int i = 0; i < count; ++i) {
        ImageBuffer<float>& level = levels[i];
        if (i == 0 && keepFirst) {
            if constexpr (std::is_same<T, float>::value) {
                level = *this;
            } else {
                level.allocate(width, height, depth);
                for (long k = 0; k < elementCount(); ++k)
                    level.pixels[k] = pixels[k];
            }
            prevW = level.width;
            prevH = level.height;
            continue;
        }
        const int w = prevW / 2 + (roundUp ? prevW % 2 : 0);
        const int h = prevH / 2 + (roundUp ? prevH % 2 : 0);
        level.allocate(w, h, depth);
        prevW = level.width;
        prevH = level.height;
        if (level.width < 1 || level.height < 1) {
            std::cerr << "ImageBuffer::scale: dest_img is too small: "
                      << "width = " << level.width << " height = " << level.height << ", did you forget to allocate it?"
                      << std::endl;
            continue;
        }
        if (width == 0 || height == 0) {
            std::cerr << "ImageBuffer::scale: Source image is too small: "
                      << "width = " << width << " height = " << height << std::endl;
            continue;
        }
        invalidate();
        validate(true);
        if constexpr (std::is_same<T, float>::value) {
            if (pixels && static_cast<int>(channels().size()) == depth && shrinkLikeTransform(*this, level, w, h))
                continue;
        }
        std::unique_ptr<Transform> transform(new Transform(nullptr));
        transform->set_input(0, this);
        transform->matrix().scale(static_cast<float>(static_cast<double>(w) / width),
                                  static_cast<float>(static_cast<double>(h) / height), 1.f);
        transform->invalidate();
        transform->validate(true);
        level.fillFromOperator(transform.get(), static_cast<int>(channels().size()), w, h, true);
    }
}

template <class T> void ImageBuffer<T>::_validate(bool)
{
    ownFormat = Format(width, height, 0, 0, width, height, 1.0, "");
    info_.format(ownFormat);
    info_.full_size_format(ownFormat);
    info_.set(0, 0, width, height);
    info_.channels(pixels ? firstChannels(depth) : ChannelSet());
}

template <class T> void ImageBuffer<T>::_request(int, int, int, int, ChannelSet, int) {}

template <class T> void ImageBuffer<T>::engine(int y, int x, int r, ChannelSet channels, Row& row)
{
    if (!pixels || y < 0 || y >= height) {
        row.erase(channels);
        return;
    }
    for (Channel z : channels) {
        float* out = row.writable(z);
        if (z < 1 || z > depth) {
            std::fill(out + x, out + r, 0.f);
            continue;
        }
        const int lo = std::max(x, 0), hi = std::min(r, width);
        std::fill(out + x, out + std::max(x, lo), 0.f);
        if (hi < r)
            std::fill(out + std::max(hi, x), out + r, 0.f);
        if (hi <= lo)
            continue;
        const T* src = pixels + static_cast<long>(y) * rowStride + lo * depth + (z - 1);
        if constexpr (std::is_same<T, float>::value) {
            for (int col = lo; col < hi; ++col, src += depth)
                out[col] = *src;
        } else {
            // Colour through the buffer's table, the rest (alpha, data) linear.
            const LUT* table = (z <= 3 && lut) ? lut : LUT::Linear();
            table->from_byte(out + lo, src, hi - lo, depth);
        }
    }
}

template class ImageBuffer<float>;
template class ImageBuffer<unsigned char>;

} // namespace Image
} // namespace Norv
