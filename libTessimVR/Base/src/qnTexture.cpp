/*
 * Translates pixel positions into texel indices along each axis, derives enlarged or cropped
 * indexers, and allocates image memory. Outside the axis, edge mode 1 repeats the border texel, 2
 * mirrors, 3 tiles, and other modes give index -1. getRun and getSegment describe stretches over
 * which the index changes by a constant step, so a loop need not map each pixel, while
 * getIndexRange finds the texels that a pixel range touches.
 */
#include <libTessimVR/Base/qnTexture.h>

#include <algorithm>

#include <libTessimVR/Base/qnHostAdaptor.h>

namespace QnTextureDetail {
const char* const kSourceFile = "TessimCore/Image/src/qnTexture";
const char* const kHeaderFile = "TessimCore/Image/include/qnTexture";

void throwZeroResolution(int line)
{
    throw Quennel::Exceptions::OutOfRange("unknown()", kSourceFile, line, "Texture has zero resolution.");
}
} // namespace QnTextureDetail

using QnTextureDetail::floorDiv;

// Returns the index for px, and how many pixels from there on follow with the same step.
int QnTexAxis::getRun(int px, int& step, int& count) const
{
    // Must come first, because floorDiv divides by the size.
    if (size <= 0)
        QnTextureDetail::throwZeroResolution(181);
    const int n = size;
    const int c = px - origin;
    if (c >= 0 && c < n) {
        step = 1;
        count = n - c;
        return c;
    }
    switch (edgeMode) {
    case 1:
    default:
        step = 0;
        // Left of the axis the run lasts until the origin; to the right it has no end.
        count = c < 0 ? -c : INT_MAX;
        return edgeMode == 1 ? (c < 0 ? 0 : n - 1) : -1;
    case 2: {
        const int k = floorDiv(c, n);
        const int r = c - k * n;
        // Even tiles run forwards, odd ones backwards. With size 4, offset 5 lies in tile 1 at r =
        // 1, so the indices are 2, 1, 0 and count is 3.
        if (k % 2 == 0) {
            step = 1;
            count = n - r;
            return r;
        }
        step = -1;
        count = n - r; // index n - 1 - r, counting down to 0
        return n - 1 - r;
    }
    case 3: {
        // Flooring keeps r within 0 to n - 1 for negative offsets too: with size 4, offset -1
        // gives index 3 and a run of 1.
        const int r = c - floorDiv(c, n) * n;
        step = 1;
        count = n - r;
        return r;
    }
    }
}

// Unlike getRun, reports the whole stretch around px, end excluded, and not just the part from px
// onwards.
int QnTexAxis::getSegment(int px, int& segStart, int& segEnd, int& step) const
{
    if (size <= 0)
        QnTextureDetail::throwZeroResolution(278);
    const int n = size, o = origin;
    const int c = px - o;
    if (c >= 0 && c < n) {
        segStart = o;
        segEnd = o + n;
        step = 1;
        return c;
    }
    if (edgeMode == 2 || edgeMode == 3) {
        const int k = floorDiv(c, n);
        // Mirrored with size 4 and origin 10, pixel 15 falls into tile 1: the segment is 14 to 18
        // and the step -1.
        segStart = k * n + o;
        segEnd = k * n + n + o;
        step = (edgeMode == 2 && k % 2 != 0) ? -1 : 1;
        return map(c);
    }
    step = 0;
    if (c < 0) {
        segStart = INT_MIN;
        segEnd = o;
    } else {
        segStart = o + n;
        segEnd = INT_MAX;
    }
    if (edgeMode == 1)
        return c < 0 ? 0 : n - 1;
    return -1;
}

// Replaces the pixel range x0 to x1, end excluded, with an index range of the same form.
bool QnTexAxis::getIndexRange(int& x0, int& x1) const
{
    if (size <= 0)
        QnTextureDetail::throwZeroResolution(403);
    const int n = size;
    const int b = x0 - origin, e = x1 - origin, len = e - b;
    switch (edgeMode) {
    case 1:
        if (e < 0) {
            // Wholly left of the axis, the border texel still serves the range: -9 to -2 gives 0
            // to 1.
            x0 = 0, x1 = 1;
        } else if (b >= n - 1) {
            x0 = n - 1, x1 = n;
        } else {
            x0 = std::max(b, 0), x1 = std::min(e, n);
        }
        return true;
    case 3: {
        if (len > n) {
            x0 = 0, x1 = n;
            return true;
        }
        const int bm = map(b);
        // A range that crosses the seam touches both ends of the axis, so one interval must cover
        // it whole: with size 8, 6 to 9 gives 0 to 8.
        if (bm + len >= n)
            x0 = 0, x1 = n;
        else
            x0 = bm, x1 = bm + len;
        return true;
    }
    case 2: {
        const int bm = map(b);
        const bool backwards = floorDiv(b, n) % 2 != 0;
        if (!backwards) {
            const int f = bm + len;
            if (f > 2 * n)
                x0 = 0, x1 = n;
            else if (f < n)
                x0 = bm, x1 = f;
            else
                x0 = std::min(bm, map(e - 1)), x1 = n;
        } else {
            // Indices count down from bm: with size 8, pixels 9 to 11 read 6, 5, 4, which gives d
            // = 3 and the range 4 to 7.
            const int d = bm - len;
            if (d < -n)
                x0 = 0, x1 = n;
            else if (d >= 0)
                x0 = d + 1, x1 = bm + 1;
            else
                x0 = 0, x1 = std::max(bm, map(e - 1)) + 1;
        }
        return true;
    }
    default:
        if (e < 0) {
            x0 = 0, x1 = 0;
            return false;
        }
        if (b >= n) {
            x0 = n - 1, x1 = n;
            return false;
        }
        x0 = std::max(b, 0), x1 = std::min(e, n);
        return true;
    }
}

// Grows the axis by lo texels before and hi after; negative values shrink it, down to size 0.
QnTexAxis QnTexAxis::expanded(int lo, int hi, int clipMin, int clipMax, bool borderOnly) const
{
    QnTexAxis r = *this;
    // With borderOnly set, an axis that has an edge mode keeps its size, and only start returns to
    // the origin.
    if (borderOnly && edgeMode != 0) {
        r.start = origin;
        return r;
    }
    const std::int64_t o = origin, n = size;
    std::int64_t l = lo, h = hi;
    if (!(clipMin == INT_MIN && clipMax == INT_MAX)) {
        // The clip bounds are inclusive pixels. Size 100 at origin 0, grown by 5 each way and
        // clipped to 0 to 102, gives h = 3 and l = 0, hence size 103.
        const std::int64_t last = o + n - 1;
        h = std::clamp<std::int64_t>(last + hi, clipMin, clipMax) - last;
        l = o - std::clamp<std::int64_t>(o - lo, clipMin, clipMax);
    }
    r.size = static_cast<int>(std::max<std::int64_t>(n + l + h, 0));
    r.origin = r.start = static_cast<int>(o - l);
    return r;
}

QnTexIndexer::QnTexIndexer(const QnTexIndexer& source, const int lo[2], const int hi[2], const int* clipBox,
                           bool borderOnly)
{
    // The box holds xmin, ymin, xmax, ymax; a null pointer means no limit.
    const int xmin = clipBox ? clipBox[0] : INT_MIN, xmax = clipBox ? clipBox[2] : INT_MAX;
    const int ymin = clipBox ? clipBox[1] : INT_MIN, ymax = clipBox ? clipBox[3] : INT_MAX;
    x = source.x.expanded(lo[0], hi[0], xmin, xmax, borderOnly);
    y = source.y.expanded(lo[1], hi[1], ymin, ymax, borderOnly);
}

// Accepts corners in either order and cuts them to the axis: 50 and -5 on a size of 40 become 0 to
// 40. An empty result returns false and leaves the indexer unchanged.
bool QnTexIndexer::crop(int x0, int y0, int x1, int y1)
{
    auto clip = [](int a0, int a1, int n, int& lo, int& hi) {
        lo = std::clamp(std::min(a0, a1), 0, n);
        hi = std::clamp(std::max(a0, a1), 0, n);
    };
    int lx, hx, ly, hy;
    clip(x0, x1, x.size, lx, hx);
    clip(y0, y1, y.size, ly, hy);
    if (lx == hx || ly == hy)
        return false;
    narrowTo(lx, hx, ly, hy);
    return true;
}

namespace Quennel {
namespace Image {
namespace {
const char* const kImageFile = "TessimCore/Image/src/qnImage";
}

DataHandle::DataHandle(int bytes)
{
    if (bytes < 0)
        throw Exceptions::OutOfMemory("unknown()", kImageFile, __LINE__, bytes, "Image allocation");
    block_ = Memory::allocate(bytes);
    if (!block_)
        throw Exceptions::OutOfMemory("unknown()", kImageFile, __LINE__, bytes, "Image allocation");
}

DataHandle::~DataHandle()
{
    if (block_)
        Memory::deallocate(block_);
}

void DataHandle::checkByteCount(double bytes, const char* file, int line)
{
    // Written as a negated range test so that NaN is rejected too.
    if (!(bytes >= 0.0 && bytes <= 2147483647.0))
        throw Exceptions::OutOfMemory("unknown()", file, line, bytes, "Image allocation");
}

DataHandle* DataHandle::create(std::int64_t bytes)
{
    // Has to precede the narrowing to int, which would change a larger count.
    checkByteCount(static_cast<double>(bytes), kImageFile, __LINE__);
    return new DataHandle(static_cast<int>(bytes));
}

} // namespace Image
} // namespace Quennel

template class QnTexture<float>;
template class QnTexture<KvVec2>;
template class QnTexture<unsigned char>;
template class QnMipTex<float>;
template class QnMipTex<KvVec2>;
