#pragma once
// CPU textures: index spaces with edge modes, texture views of shared pixel blocks and
// mip-mapped textures sampled by footprint.
//
// Choices where the two descriptions of these members differ:
// - assign points at the source's pixel pointer, so a cropped source shows its own pixels;
// - detach copies row by row and leaves a packed stride;
// - a one-pixel-wide mip reduction addresses its rows by stride;
// - levels rebuilt by a crop take level 0's edge modes and border value;
// - the box sample is sampleBox; sampleAt(x0, y0, x1, y1) is kept as the same operation;
// - footprint sampling above 1 before any pyramid exists falls back to level 0;
// - byte counts above 2^31 - 1 are refused with OutOfMemory before anything is allocated,
//   and every address is computed in 64 bits;
// - the mip texture keeps a footprint scale (always 1).
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qnDataHandle.h"
#include "qnLibraryException.h"
#include "qnPixel.h"

class QnKernelManager;

namespace QnTextureDetail {
extern const char* const kSourceFile; // "TessimCore/Image/src/qnTexture"
extern const char* const kHeaderFile; // "TessimCore/Image/include/qnTexture"
[[noreturn]] void throwZeroResolution(int line);

// floor for floats in the int range without a library call (baseline x86-64 has no
// rounding instruction, and std::floor there is a call per sample).
inline int floorToInt(float v)
{
    const int i = static_cast<int>(v);
    return (v < static_cast<float>(i)) ? i - 1 : i;
}

inline int floorDiv(int a, int n)
{
    const int q = a / n;
    return (a % n != 0 && ((a < 0) != (n < 0))) ? q - 1 : q;
}
} // namespace QnTextureDetail

// One axis of an index space. Edge modes: 0 border value (index -1), 1 clamp, 2 mirror,
// 3 wrap; any other value reads as border.
struct QnTexAxis {
    int size = 0;
    int origin = 0; // pixel coordinate of stored index 0 in the sampling frame
    int start = 0;  // coordinate of stored index 0 in the processing frame
    int edgeMode = 0;

    void setSize(int n) { size = n; }
    void setEdgeMode(int mode) { edgeMode = mode; }

    // Stored index of an index i relative to the origin; -1 for the border value.
    int map(int i) const
    {
        const int n = size;
        if (i >= 0 && i < n)
            return i;
        if (n <= 0)
            return -1;
        switch (edgeMode) {
        case 1:
            return i < 0 ? 0 : n - 1;
        case 2: {
            const int k = QnTextureDetail::floorDiv(i, n);
            const int r = i - k * n;
            return (k % 2 == 0) ? r : n - 1 - r;
        }
        case 3: {
            const int r = i % n;
            return r < 0 ? r + n : r;
        }
        default:
            return -1;
        }
    }

    bool getInterpolationIndices(int i, int& i0, int& i1) const
    {
        if (size <= 0)
            QnTextureDetail::throwZeroResolution(51);
        if (i >= 0 && i < size - 1) {
            i0 = i;
            i1 = i + 1;
            return true;
        }
        i0 = map(i);
        i1 = map(i + 1);
        // (-1, 0) at the left border is not a pair of stored neighbours.
        return i0 >= 0 && i1 == i0 + 1;
    }

    int getRun(int x, int& step, int& count) const;
    int getSegment(int x, int& segStart, int& segEnd, int& step) const;
    bool getIndexRange(int& x0, int& x1) const;
    QnTexAxis expanded(int lo, int hi, int clipMin, int clipMax, bool borderOnly) const;
};

class QnTexIndexer {
public:
    QnTexAxis x;
    QnTexAxis y;

    QnTexIndexer() = default;
    // Grows the source's axes by lo and hi per axis, limited to the clip box (x0, y0, x1, y1
    // inclusive) when one is given.
    QnTexIndexer(const QnTexIndexer& source, const int lo[2], const int hi[2], const int* clipBox, bool borderOnly);
    QnTexIndexer(const QnTexIndexer&) = default;
    QnTexIndexer& operator=(const QnTexIndexer&) = default;
    virtual ~QnTexIndexer() = default;

    virtual void setEdgeModes(int modeX, int modeY)
    {
        x.edgeMode = modeX;
        y.edgeMode = modeY;
    }
    // A crop in stored-index space.
    virtual bool crop(int x0, int y0, int x1, int y1);
    // Each origin becomes floor(value + 0.5) in single precision.
    virtual void setOrigin(float ox, float oy)
    {
        x.origin = static_cast<int>(std::floor(ox + 0.5f));
        y.origin = static_cast<int>(std::floor(oy + 0.5f));
    }
    virtual void setOrigin(int ox, int oy)
    {
        x.origin = ox;
        y.origin = oy;
    }

protected:
    // Keeps stored indices [lx, hx) x [ly, hy) at their pixel coordinates.
    void narrowTo(int lx, int hx, int ly, int hy)
    {
        setOrigin(static_cast<float>(x.origin + lx), static_cast<float>(y.origin + ly));
        x.start += lx;
        y.start += ly;
        x.size = hx - lx;
        y.size = hy - ly;
    }
};

// Notification base of the core textures; they override both hooks (detach and pixels).
class QnTexNotifier {
public:
    QnTexNotifier() = default;
    virtual ~QnTexNotifier() = default;
    virtual bool notifyDetach() { return false; }
    virtual void* notifyPixels() { return nullptr; }
};

template <class Stored, class Compute = Stored> class QnTexture : public QnTexIndexer, public QnTexNotifier {
public:
    using StoredPixel = Stored;
    using ComputePixel = Compute;
    static constexpr int kPixelBytes = static_cast<int>(sizeof(Stored));

    QnRefPtr<Quennel::Image::DataHandle> data;
    Stored* pixels = nullptr;
    Stored borderValue{};
    int rowStride = 0;
    // Borrowed filter kernels for kernel-filtered resampling of this texture; no texture
    // operation reads, changes or frees it.
    QnKernelManager* kernelManager = nullptr;

    QnTexture() = default;
    QnTexture(int width, int height)
    {
        x.size = width;
        y.size = height;
        allocate();
    }
    QnTexture(const QnTexture&) = delete;
    QnTexture& operator=(const QnTexture&) = delete;
    ~QnTexture() override { releaseOwn(); }

    int width() const { return x.size; }
    int height() const { return y.size; }

    // A new block for the current sizes (pixels not initialised).
    void allocate()
    {
        onDataRelease();
        data.reset();
        pixels = nullptr;
        if (x.size == 0 || y.size == 0)
            return;
        const double bytes = static_cast<double>(x.size) * static_cast<double>(y.size) * kPixelBytes;
        // Two negative sizes make a positive count; either one alone is refused the same way.
        Quennel::Image::DataHandle::checkByteCount(x.size < 0 || y.size < 0 ? -1.0 : bytes,
                                                   QnTextureDetail::kHeaderFile, 429);
        data.reset(new Quennel::Image::DataHandle(static_cast<int>(bytes)));
        pixels = static_cast<Stored*>(data->getData());
        rowStride = x.size * kPixelBytes;
    }

    void releaseData()
    {
        onDataRelease();
        releaseBlock();
    }

    // Views a whole existing block.
    void setData(int width, int height, const QnRefPtr<Quennel::Image::DataHandle>& block)
    {
        releaseData();
        x.size = width;
        y.size = height;
        rowStride = static_cast<int>(static_cast<std::int64_t>(width) * kPixelBytes);
        onDataRelease();
        data = block;
        pixels = block ? static_cast<Stored*>(block->getData()) : nullptr;
    }

    virtual void onDataRelease() {}

    // Shares other's pixels (its own pixel pointer, so a crop is kept); the kernel manager
    // stays this texture's.
    virtual void assign(const QnTexture& other)
    {
        if (&other == this)
            return;
        releaseData();
        onDataRelease();
        data = other.data;
        pixels = other.pixels;
        x = other.x;
        y = other.y;
        setBorderValue(other.borderValue);
        rowStride = other.rowStride;
    }

    // A private packed copy of the pixels shown.
    virtual bool detach()
    {
        if (!pixels || x.size == 0 || y.size == 0)
            return false;
        const std::int64_t rowBytes = static_cast<std::int64_t>(x.size) * kPixelBytes;
        QnRefPtr<Quennel::Image::DataHandle> copy(Quennel::Image::DataHandle::create(rowBytes * y.size));
        char* dst = static_cast<char*>(copy->getData());
        for (int j = 0; j < y.size; ++j)
            std::memcpy(dst + j * rowBytes, row(j), static_cast<std::size_t>(rowBytes));
        onDataRelease();
        data = copy;
        pixels = reinterpret_cast<Stored*>(dst);
        rowStride = static_cast<int>(rowBytes);
        return true;
    }

    virtual Stored* getPixels() { return pixels; }
    virtual void setBorderValue(Stored value) { borderValue = value; }

    // Bilinear sample at the box centre; the box size plays no part.
    virtual Compute sampleBox(float x0, float y0, float x1, float y1)
    {
        return bilinearAtIndex((x0 + x1) * 0.5f - 0.5f - x.origin, (y0 + y1) * 0.5f - 0.5f - y.origin);
    }
    virtual Compute sampleAt(float cx, float cy, float ex, float ey)
    {
        return sampleBox(cx - ex, cy - ey, cx + ex, cy + ey);
    }

    // The crop in pixel coordinates of the sampling frame; kept pixels keep coordinates.
    bool crop(int x0, int y0, int x1, int y1) override
    {
        if (!pixels)
            return false;
        int lx, hx, ly, hy;
        clipToStored(x, x0, x1, lx, hx);
        clipToStored(y, y0, y1, ly, hy);
        if (lx == hx || ly == hy)
            return false;
        pixels =
            reinterpret_cast<Stored*>(reinterpret_cast<char*>(pixels) + static_cast<std::int64_t>(lx) * kPixelBytes +
                                      static_cast<std::int64_t>(ly) * rowStride);
        narrowTo(lx, hx, ly, hy);
        return true;
    }

    bool notifyDetach() override { return detach(); }
    void* notifyPixels() override { return getPixels(); }

    // Rows and pixels by stored index, addresses in 64 bits.
    Stored* row(int j) const
    {
        return reinterpret_cast<Stored*>(reinterpret_cast<char*>(pixels) + static_cast<std::int64_t>(j) * rowStride);
    }
    Stored& at(int i, int j) const { return row(j)[i]; }
    // A stored index pair where -1 stands for the border value.
    Stored fetch(int i, int j) const { return (i < 0 || j < 0) ? borderValue : row(j)[i]; }
    // The texel at pixel coordinates through the edge modes.
    Stored texel(int px, int py) const
    {
        if (x.size <= 0 || y.size <= 0)
            QnTextureDetail::throwZeroResolution(181);
        return fetch(x.map(px - x.origin), y.map(py - y.origin));
    }
    // `count` texels of row py from column px0 on, through the edge modes, walked in runs.
    void fetchRow(int py, int px0, int count, Stored* out) const
    {
        if (x.size <= 0 || y.size <= 0)
            QnTextureDetail::throwZeroResolution(181);
        const int sj = y.map(py - y.origin);
        int i = 0;
        while (i < count) {
            int step = 0, run = 0;
            const int si = x.getRun(px0 + i, step, run);
            const int n = run < count - i ? run : count - i;
            if (si < 0 || sj < 0) {
                for (int k = 0; k < n; ++k)
                    out[i + k] = borderValue;
            } else {
                const Stored* p = row(sj) + si;
                if (step == 1)
                    std::memcpy(out + i, p, static_cast<std::size_t>(n) * sizeof(Stored));
                else
                    for (int k = 0; k < n; ++k)
                        out[i + k] = p[k * step];
            }
            i += n;
        }
    }
    // The pixel at processing coordinates (x, y): pointer + (y - y.start) stride + (x - x.start).
    Stored* processingPixel(int px, int py) const { return row(py - y.start) + (px - x.start); }

    // Bilinear blend over stored columns xa, xb and rows ya, yb (-1 is the border value).
    Compute interpolateBilinear(int xa, int ya, int xb, int yb, float fx, float fy) const
    {
        const Compute r = cv(fetch(xa, ya));
        if (xa == xb) {
            if (ya == yb)
                return r;
            return qnLerp(r, cv(fetch(xa, yb)), fy);
        }
        if (ya == yb)
            return qnLerp(r, cv(fetch(xb, ya)), fx);
        const Compute top = qnLerp(r, cv(fetch(xb, ya)), fx);
        const Compute bottom = qnLerp(cv(fetch(xa, yb)), cv(fetch(xb, yb)), fx);
        return qnLerp(top, bottom, fy);
    }
    static void interpolateBilinear(Compute& out, const QnTexture& t, int xa, int ya, int xb, int yb, float fx,
                                    float fy)
    {
        out = t.interpolateBilinear(xa, ya, xb, yb, fx, fy);
    }

    // Bilinear read at the pixel-coordinate position (u, v), through the edge modes.
    Compute interpolateBilinear(float u, float v) const
    {
        return bilinearAtIndex(u - 0.5f - x.origin, v - 0.5f - y.origin);
    }

    // Bilinear sample at (u, v) in stored-index space (pixel coordinate - 0.5 - origin).
    Compute bilinearAtIndex(float u, float v) const
    {
        const int i = QnTextureDetail::floorToInt(u), j = QnTextureDetail::floorToInt(v);
        const float fx = u - static_cast<float>(i), fy = v - static_cast<float>(j);
        int xa, xb, ya, yb;
        const bool adjacentX = x.getInterpolationIndices(i, xa, xb);
        const bool adjacentY = y.getInterpolationIndices(j, ya, yb);
        if (adjacentX && adjacentY) {
            const Stored* r0 = row(ya) + xa;
            const Stored* r1 = row(ya + 1) + xa;
            const Compute top = qnLerp(cv(r0[0]), cv(r0[1]), fx);
            const Compute bottom = qnLerp(cv(r1[0]), cv(r1[1]), fx);
            return qnLerp(top, bottom, fy);
        }
        return interpolateBilinear(xa, ya, xb, yb, fx, fy);
    }

protected:
    static Compute cv(const Stored& s) { return QnPixelConvert<Compute, Stored>::apply(s); }

    void releaseBlock()
    {
        data.reset();
        pixels = nullptr;
        x.setSize(0);
        y.setSize(0);
        rowStride = 0;
    }

private:
    // Destruction runs this class's own (empty) hook only.
    void releaseOwn() { releaseBlock(); }

    static void clipToStored(const QnTexAxis& a, int c0, int c1, int& lo, int& hi)
    {
        const int mn = c0 < c1 ? c0 : c1, mx = c0 < c1 ? c1 : c0;
        lo = clampInt(static_cast<std::int64_t>(mn) - a.origin, a.size);
        hi = clampInt(static_cast<std::int64_t>(mx) - a.origin, a.size);
    }
    static int clampInt(std::int64_t v, int n) { return static_cast<int>(v < 0 ? 0 : (v > n ? n : v)); }
};

// A texture with its own pyramid of half-size levels down to 1 x 1.
template <class Stored, class Compute = Stored> class QnMipTex : public QnTexture<Stored, Compute> {
public:
    using Texture = QnTexture<Stored, Compute>;
    static constexpr int kMaxLevels = 32;

    int levelCount = 0;
    int largestSize = 0;
    float inverseLogLargest = 1.0f;
    float footprintScale = 1.0f;
    float inverseWidth = 0.0f;
    float inverseHeight = 0.0f;

    QnMipTex() = default;
    ~QnMipTex() override { deleteLevels(); }

    // Deletes the levels above 0, then releases level 0's data.
    void releaseData()
    {
        deleteLevels();
        Texture::releaseData();
    }

    // Level 0 is this texture once a pyramid exists.
    Texture* getLevel(int i) { return i == 0 ? this : levels_[i].get(); }
    const Texture* getLevel(int i) const { return i == 0 ? this : levels_[i].get(); }

    void setEdgeModes(int modeX, int modeY) override
    {
        Texture::setEdgeModes(modeX, modeY);
        for (int i = 1; i < levelCount; ++i)
            levels_[i]->setEdgeModes(modeX, modeY);
    }
    void setBorderValue(Stored value) override
    {
        Texture::setBorderValue(value);
        for (int i = 1; i < levelCount; ++i)
            levels_[i]->setBorderValue(value);
    }
    void setOrigin(float ox, float oy) override { Texture::setOrigin(ox, oy); }
    void setOrigin(int ox, int oy) override { Texture::setOrigin(ox, oy); }

    void assign(const Texture& other) override
    {
        if (&other == this)
            return;
        this->releaseData();
        deleteLevels();
        this->setData(other.x.size, other.y.size, other.data);
        this->pixels = other.pixels;
        this->rowStride = other.rowStride;
        inverseWidth = 1.0f / static_cast<float>(this->x.size);
        inverseHeight = 1.0f / static_cast<float>(this->y.size);
        if (this->pixels)
            buildLevels();
        setEdgeModes(other.x.edgeMode, other.y.edgeMode);
        setBorderValue(other.borderValue);
        setOrigin(static_cast<float>(other.x.origin), static_cast<float>(other.y.origin));
    }

    bool crop(int x0, int y0, int x1, int y1) override
    {
        const bool result = Texture::crop(x0, y0, x1, y1);
        deleteLevels();
        if (this->pixels) {
            buildLevels();
            setEdgeModes(this->x.edgeMode, this->y.edgeMode);
            setBorderValue(this->borderValue);
        }
        return result;
    }

    // The footprint is the larger side of the box.
    Compute sampleBox(float x0, float y0, float x1, float y1) override
    {
        return sampleAt((x0 + x1) * 0.5f, (y0 + y1) * 0.5f, x1 - x0, y1 - y0);
    }

    // (w, h) is the footprint's full size.
    Compute sampleAt(float cx, float cy, float w, float h) override
    {
        const float g = (w > h ? w : h) * footprintScale;
        if (g <= 1.0f || levelCount == 0)
            return this->bilinearAtIndex(cx - 0.5f - this->x.origin, cy - 0.5f - this->y.origin);
        if (g >= static_cast<float>(largestSize)) {
            const Texture& last = *getLevel(levelCount - 1);
            const int ix = static_cast<int>(cx * inverseWidth) - last.x.origin;
            const int iy = static_cast<int>(cy * inverseHeight) - last.y.origin;
            return Texture::cv(last.fetch(last.x.map(ix), last.y.map(iy)));
        }
        const float lev = static_cast<float>(std::log(static_cast<double>(g)) * inverseLogLargest * (levelCount - 1));
        const int lo = static_cast<int>(lev);
        const float upper = lev + 1.0f;
        const float capped = upper < static_cast<float>(levelCount - 1) ? upper : static_cast<float>(levelCount - 1);
        const int hi = static_cast<int>(capped > 0.0f ? capped : 0.0f);
        const float nx = (cx - this->x.origin) * inverseWidth;
        const float ny = (cy - this->y.origin) * inverseHeight;
        const Compute a = levelSample(lo, cx, cy, nx, ny);
        const Compute b = levelSample(hi, cx, cy, nx, ny);
        return qnLerp(a, b, lev - static_cast<float>(lo));
    }

    // Level l's bilinear sample at the normalised position (nx, ny); level 0 at (cx, cy).
    Compute levelSample(int l, float cx, float cy, float nx, float ny) const
    {
        if (l == 0)
            return this->bilinearAtIndex(cx - 0.5f - this->x.origin, cy - 0.5f - this->y.origin);
        const Texture& t = *getLevel(l);
        return t.bilinearAtIndex(t.x.size * nx - 0.5f - t.x.origin, t.y.size * ny - 0.5f - t.y.origin);
    }

    void buildLevels()
    {
        deleteLevels();
        levelCount = 1;
        largestSize = this->x.size > this->y.size ? this->x.size : this->y.size;
        inverseLogLargest = static_cast<float>(1.0 / std::log(static_cast<double>(static_cast<float>(largestSize))));
        inverseWidth = 1.0f / static_cast<float>(this->x.size);
        inverseHeight = 1.0f / static_cast<float>(this->y.size);
        while (levelCount < kMaxLevels) {
            std::unique_ptr<Texture> next = makeLevel(*getLevel(levelCount - 1));
            if (!next)
                break;
            levels_[levelCount] = std::move(next);
            ++levelCount;
        }
    }

    // Column (or row) that averages three parents for an odd parent size, -1 for even.
    static int tripleIndex(int parentSize, bool columns)
    {
        if (parentSize % 2 == 0 || parentSize < 3)
            return -1;
        const int half = parentSize / 2;
        const std::uint32_t m = static_cast<std::uint32_t>(parentSize) + (columns ? 65536u : 0u);
        const std::uint32_t n = (m << 13) ^ m;
        const std::uint32_t h = (n * (n * n * 15731u + 789221u) + 0xD208DD0Du) & 0x7FFFFFFFu;
        const float pos =
            (static_cast<float>(half - 1) * 0.5f) * (2.0f - static_cast<float>(h) * 9.313225746154785e-10f);
        return static_cast<int>(pos);
    }

    // The next level of `parent`, or null at 1 x 1.
    static std::unique_ptr<Texture> makeLevel(const Texture& parent)
    {
        const int d = parent.x.size, e = parent.y.size;
        if (d <= 1 && e <= 1)
            return nullptr;
        const int w = d / 2 > 1 ? d / 2 : 1, h = e / 2 > 1 ? e / 2 : 1;
        std::unique_ptr<Texture> level = std::make_unique<Texture>(w, h);
        const int tc = tripleIndex(d, true), tr = tripleIndex(e, false);
        auto first = [](int k, int triple) { return (triple >= 0 && k > triple) ? 2 * k + 1 : 2 * k; };
        auto count = [](int k, int triple) { return k == triple ? 3 : 2; };
        for (int r = 0; r < h; ++r) {
            const int r0 = e == 1 ? 0 : first(r, tr);
            const int rn = e == 1 ? 1 : count(r, tr);
            Stored* out = level->row(r);
            for (int k = 0; k < w; ++k) {
                const int c0 = d == 1 ? 0 : first(k, tc);
                const int cn = d == 1 ? 1 : count(k, tc);
                Stored sum = parent.row(r0)[c0];
                for (int cc = 1; cc < cn; ++cc)
                    sum = sum + parent.row(r0)[c0 + cc];
                for (int rr = 1; rr < rn; ++rr)
                    for (int cc = 0; cc < cn; ++cc)
                        sum = sum + parent.row(r0 + rr)[c0 + cc];
                const int n = rn * cn;
                out[k] = (n == 4) ? sum * 0.25f : (n == 2 ? sum * 0.5f : sum / static_cast<float>(n));
            }
        }
        return level;
    }

private:
    void deleteLevels()
    {
        for (int i = 1; i < kMaxLevels; ++i)
            levels_[i].reset();
        levelCount = 0;
    }

    std::unique_ptr<Texture> levels_[kMaxLevels];
};

using QnFloatTexture = QnTexture<float>;
using QnFloatMipTex = QnMipTex<float>;
using QnVec2Texture = QnTexture<KvVec2>;
using QnVec2MipTex = QnMipTex<KvVec2>;
using QnByteTexture = QnTexture<unsigned char>;

extern template class QnTexture<float>;
extern template class QnTexture<KvVec2>;
extern template class QnTexture<unsigned char>;
extern template class QnMipTex<float>;
extern template class QnMipTex<KvVec2>;
