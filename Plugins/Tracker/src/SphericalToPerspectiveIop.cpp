#include <Tracker/SphericalToPerspectiveIop.h>

#include "FirstOp.h"

#include <Tracker/ImageBufferUtils.h>

#include <Base/qnAngles.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Quennel {
namespace Research {

using Base::kHalfPiF;
using Base::kPiF;
using Base::kTwoPiF;

namespace {

// Half-angles of a box around its centre make the view look away from the
// direction at 45 degrees; keep them short of it.
constexpr float kMaxHalfAngle = 0.99f * kPiF / 4.0f;

struct ViewRotation {
    float m[3][3];
    // R = Ry(yaw) * Rx(-pitch).
    ViewRotation(float yaw, float pitch)
    {
        const float cy = std::cos(yaw), sy = std::sin(yaw);
        const float cp = std::cos(-pitch), sp = std::sin(-pitch);
        // Ry * Rx with Rx rows (1,0,0), (0,c,-s), (0,s,c).
        m[0][0] = cy;
        m[0][1] = sy * sp;
        m[0][2] = sy * cp;
        m[1][0] = 0;
        m[1][1] = cp;
        m[1][2] = -sp;
        m[2][0] = -sy;
        m[2][1] = cy * sp;
        m[2][2] = cy * cp;
    }
    void apply(float x, float y, float z, float out[3]) const
    {
        for (int i = 0; i < 3; ++i)
            out[i] = m[i][0] * x + m[i][1] * y + m[i][2] * z;
    }
};

// m / tan(2m), with its limit 0.5 at m = 0.
float autoDistance(float m)
{
    if (m <= 0.0f)
        return 0.5f;
    return m / std::tan(2.0f * m);
}

// In the view's single precision, or in double for fieldOfViewForBox.
template <typename T> T largestHalfAngle(T cx, T cy, T x0, T y0, T x1, T y1, T W, T H)
{
    const T pi = static_cast<T>(Base::kPi);
    const T right = std::max(T(0), x1 - cx) / W * (2 * pi);
    const T top = std::max(T(0), y1 - cy) / H * pi;
    const T bottom = std::max(T(0), cy - y0) / H * pi;
    const T left = std::max(T(0), cx - x0) / W * (2 * pi);
    const T m = std::max(std::max(right, top), std::max(bottom, left));
    return std::min(std::max(m, T(0)), static_cast<T>(kMaxHalfAngle));
}

// An edge of the padded view box, truncated toward zero. Far edges stop at a
// billion pixels so that a box's width still fits an int (the host then
// refuses the size instead of wrapping it); an edge that is not a number
// leaves the box's own edge.
int paddedEdge(float edge, int own)
{
    constexpr double kFarthest = 1e9;
    if (std::isnan(edge))
        return own;
    return static_cast<int>(std::max(-kFarthest, std::min(kFarthest, static_cast<double>(edge))));
}

// The latitude of a view centred on row position y: rows are read by their
// centres, as the view's samples read them.
float viewPitch(float y, float H) { return (y + 0.5f) * kPiF / H - kHalfPiF; }

// One sample of the lat-long image as the sphere it shows: taps beyond the
// left or right edge come from the other edge, taps beyond the top or bottom
// row from across the pole. The host's sampler clamps at the edges, so only
// samples whose taps reach past an edge are gathered tap by tap.
void sampleOnSphere(Norv::Image::Iop& in, float sx, float sy, Norv::Image::Filter& filter, Norv::Image::Pixel& pixel)
{
    const int W = in.info().r() - in.info().x(), H = in.info().t() - in.info().y();
    const bool impulse = filter.type() == Norv::Image::Filter::Impulse;
    const float reach = impulse ? 0.5f : filter.support() + 1.0f;
    if (!std::isfinite(sx) || !std::isfinite(sy) ||
        (sx - reach >= 0 && sx + reach <= W && sy - reach >= 0 && sy + reach <= H)) {
        in.sample(sx, sy, 1.0f, 1.0f, &filter, pixel);
        return;
    }
    // Pixel (i, j) of the sphere, inside the image.
    const auto tapAt = [&](int i, int j, Norv::Image::Pixel& out) {
        if (j < 0 || j >= H) {
            j = j < 0 ? -1 - j : 2 * H - 1 - j;
            i += W / 2;
        }
        j = std::min(std::max(j, 0), H - 1);
        i = ((i % W) + W) % W;
        // A box of one pixel at a pixel's centre reads that pixel alone.
        in.sample(i + 0.5f, j + 0.5f, 1.0f, 1.0f, nullptr, out);
    };
    const float u = sx - 0.5f, v = sy - 0.5f;
    if (impulse) {
        tapAt(static_cast<int>(std::floor(sx)), static_cast<int>(std::floor(sy)), pixel);
        return;
    }
    const float support = filter.support();
    const int i0 = static_cast<int>(std::ceil(u - support)), i1 = static_cast<int>(std::floor(u + support));
    const int j0 = static_cast<int>(std::ceil(v - support)), j1 = static_cast<int>(std::floor(v + support));
    double sums[Norv::Image::Chan_Max + 1] = {};
    double total = 0;
    Norv::Image::Pixel tap;
    tap.channels = pixel.channels;
    tap.interestRatchet = pixel.interestRatchet;
    for (int j = j0; j <= j1; ++j) {
        const float wy = filter.weight(static_cast<float>(j) - v);
        if (wy == 0.0f)
            continue;
        for (int i = i0; i <= i1; ++i) {
            const double w = static_cast<double>(filter.weight(static_cast<float>(i) - u)) * wy;
            if (w == 0.0)
                continue;
            tapAt(i, j, tap);
            for (Norv::Image::Channel c : pixel.channels)
                sums[c] += w * tap[c];
            total += w;
        }
    }
    for (Norv::Image::Channel c : pixel.channels)
        pixel.chan[c] = total != 0 ? static_cast<float>(sums[c] / total) : 0.0f;
}

} // namespace

SphericalToPerspectiveIop::SphericalToPerspectiveIop(Norv::Image::Node* node) : Iop(node) {}

SphericalToPerspectiveIop::~SphericalToPerspectiveIop() = default;

const char* SphericalToPerspectiveIop::helpBody()
{
    return "Performs a simple, non-GPU transform from equirectangular to rectilinear for the supplied input at the "
           "given boundaries.";
}

void SphericalToPerspectiveIop::knobs(Norv::Image::Knob_Callback f)
{
    Norv::Image::XY_knob(f, viewingDirection, "viewingDirection", "Viewing direction");
    Norv::Image::Tooltip(f, "Set the viewing direction moving the point handle.");
    Norv::Image::BBox_knob(f, viewingExtent, "viewingExtent", "Viewing bounds");
    Norv::Image::Tooltip(f, "Set the viewing bounds.");
    Norv::Image::Float_knob(f, &viewingPadding, "viewingPadding", "Viewing padding");
    Norv::Image::Float_knob(f, &fieldOfView, "fieldOfView", "Field of view");
    Norv::Image::Bool_knob(f, &blackOutside, "blackOutside", "Black outside");
    Norv::Image::Text_knob(f, " ");
    Norv::Image::Filter_knob(f, &filter, "resampleType", "Filter");
    Norv::Image::Tooltip(f, "Set the image resample filter type.");
    Norv::Image::Text_knob(f, " ");
}

void SphericalToPerspectiveIop::_validate(bool for_real)
{
    Iop::_validate(for_real);
    filter.initialize();
    {
        // Kept for its positions and pixels until the next window is made.
        std::lock_guard<std::mutex> lock(windowMutex_);
        windowStale_ = true;
    }
    // A negative distance puts the view plane behind the eye: the picture
    // would look away from the viewing direction.
    if (!(fieldOfView >= 0.0f)) {
        error("fieldOfView is %g: the field of view is 0 (chosen from the viewing bounds) or a positive distance",
              static_cast<double>(fieldOfView));
        return;
    }
    const float pad = viewingPadding;
    const int x = std::min(info_.x(), paddedEdge(viewingExtent[0] - pad, info_.x()));
    const int y = std::min(info_.y(), paddedEdge(viewingExtent[1] - pad, info_.y()));
    const int r = std::max(info_.r(), paddedEdge(viewingExtent[2] + pad, info_.r()));
    const int t = std::max(info_.t(), paddedEdge(viewingExtent[3] + pad, info_.t()));
    info_.set(x, y, r, t);
}

void SphericalToPerspectiveIop::in_channels(int, Norv::Image::ChannelSet&) const {}

float SphericalToPerspectiveIop::viewDistance() const
{
    if (fieldOfView != 0.0f)
        return fieldOfView;
    Norv::Image::Iop* in = iop(0);
    if (!in)
        return 0.5f;
    const float W = static_cast<float>(in->info().r() - in->info().x());
    const float H = static_cast<float>(in->info().t() - in->info().y());
    if (W <= 0 || H <= 0)
        return 0.5f;
    return autoDistance(largestHalfAngle(viewingDirection[0], viewingDirection[1], viewingExtent[0], viewingExtent[1],
                                         viewingExtent[2], viewingExtent[3], W, H));
}

namespace {

bool wideSampling();
bool widestSampling();

// atan of a ratio to about two units in the double's last place (a
// rational fit over three ranges), written so that four lanes at once give
// the same bits; a longitude made from it and rounded to single precision
// is the one the library's atan2 gives (none differed over a hundred
// million random directions), and four lanes cost less than one call.
constexpr double kAtanP[5] = {-8.750608600031904122785e-1, -1.615753718733365076637e1, -7.500855792314704667340e1,
                              -1.228866684490136173410e2, -6.485021904942025371773e1};
constexpr double kAtanQ[5] = {2.485846490142306297962e1, 1.650270098316988542046e2, 4.328810604912902668951e2,
                              4.853903996359136964868e2, 1.945506571482613964425e2};
constexpr double kTan3PiOver8 = 2.41421356237309504880, kPiOver2Rest = 6.123233995736765886130e-17;

inline double atanOf(double t)
{
    const double sign = t < 0 ? -1.0 : 1.0;
    double a = std::fabs(t), base = 0, rest = 0;
    if (a > kTan3PiOver8) {
        base = Base::kPi / 2;
        rest = kPiOver2Rest;
        a = -(1.0 / a);
    } else if (a > 0.66) {
        base = Base::kPi / 4;
        rest = 0.5 * kPiOver2Rest;
        a = (a - 1.0) / (a + 1.0);
    }
    const double z = a * a;
    const double num = (((kAtanP[0] * z + kAtanP[1]) * z + kAtanP[2]) * z + kAtanP[3]) * z + kAtanP[4];
    const double den = ((((z + kAtanQ[0]) * z + kAtanQ[1]) * z + kAtanQ[2]) * z + kAtanQ[3]) * z + kAtanQ[4];
    return sign * (base + ((a * (z * num / den) + a) + rest));
}

// atan2(y, x) from atanOf, a half turn added left of the y axis; the
// library's where x is 0 or either is not a finite number.
inline double viewAtan2(double y, double x)
{
    if (!(x != 0) || !std::isfinite(x) || !std::isfinite(y))
        return std::atan2(y, x);
    return atanOf(y / x) + (x > 0 ? 0.0 : y >= 0 ? Base::kPi : -Base::kPi);
}

// Where a view pixel reads the input: one place for the engine and the
// window, so both give the same bits.
struct ViewMapping {
    float W, H, s, X;
    float direction[2];
    ViewRotation R;
    ViewMapping(float W, float H, const float viewingDirection[2], float distance)
        : W(W), H(H), s(kTwoPiF / W), X(distance), direction{viewingDirection[0], viewingDirection[1]},
          R(viewingDirection[0] * s, viewPitch(viewingDirection[1], H))
    {}
    void at(int i, int y, float& sx, float& sy) const
    {
        const float N = (i - direction[0]) * s;
        const float M = (y - direction[1]) * s;
        float v[3];
        R.apply(N, M, X, v);
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const float latitude = len > 0 ? std::asin(v[1] / len) : 0.0f;
        // atan2 + 2 pi lies in [pi, 3 pi]: fmod by 2 pi is one exact
        // subtraction at most (Sterbenz), so the same bits without the call.
        double turn = viewAtan2(static_cast<double>(v[0]), static_cast<double>(v[2])) + Base::kTwoPi;
        if (turn >= Base::kTwoPi)
            turn -= Base::kTwoPi;
        const float longitude = static_cast<float>(turn);
        sx = longitude * W / kTwoPiF + 0.5f;
        sy = (latitude + kHalfPiF) * H / kPiF;
    }
    // Pixels i0..i0 + n - 1 of row y, sx and sy each.
    void row(int i0, int n, int y, float* out) const;
};

#if defined(__x86_64__)
// ViewMapping::at of four pixels a block, lane by lane the same operations
// (asin one lane at a time); a block whose directions leave atanOf's range
// goes through at. Returns the pixels done, a multiple of four.
__attribute__((target("avx2"))) int fourPositions(const ViewMapping& m, int i0, int n, int y, float* out)
{
    const __m128 s = _mm_set1_ps(m.s);
    const __m128 M = _mm_set1_ps((y - m.direction[1]) * m.s), X = _mm_set1_ps(m.X);
    const auto row = [&](int k, __m128 N) {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m.R.m[k][0]), N), _mm_mul_ps(_mm_set1_ps(m.R.m[k][1]), M)),
                          _mm_mul_ps(_mm_set1_ps(m.R.m[k][2]), X));
    };
    const __m256d twoPi = _mm256_set1_pd(Base::kTwoPi), one = _mm256_set1_pd(1.0);
    const __m256d signBit = _mm256_set1_pd(-0.0);
    int done = 0;
    for (; done + 4 <= n; done += 4) {
        const int i = i0 + done;
        const __m128 N = _mm_mul_ps(
            _mm_sub_ps(_mm_cvtepi32_ps(_mm_setr_epi32(i, i + 1, i + 2, i + 3)), _mm_set1_ps(m.direction[0])), s);
        const __m128 v0 = row(0, N), v1 = row(1, N), v2 = row(2, N);
        const __m256d y0 = _mm256_cvtps_pd(v0), x0 = _mm256_cvtps_pd(v2);
        // x not 0 and both finite, or the block goes the library's way.
        const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        const __m256d fine = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(x0, _mm256_setzero_pd(), _CMP_NEQ_OQ),
                                                         _mm256_cmp_pd(_mm256_andnot_pd(signBit, x0), inf, _CMP_LT_OQ)),
                                           _mm256_cmp_pd(_mm256_andnot_pd(signBit, y0), inf, _CMP_LT_OQ));
        if (_mm256_movemask_pd(fine) != 0xf) {
            for (int k = 0; k < 4; ++k)
                m.at(i + k, y, out[2 * (done + k)], out[2 * (done + k) + 1]);
            continue;
        }
        const __m128 len =
            _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v0, v0), _mm_mul_ps(v1, v1)), _mm_mul_ps(v2, v2)));
        alignas(16) float q[4], l[4], lat[4];
        _mm_store_ps(q, _mm_div_ps(v1, len));
        _mm_store_ps(l, len);
        for (int k = 0; k < 4; ++k)
            lat[k] = l[k] > 0 ? std::asin(q[k]) : 0.0f;
        // atanOf lane by lane: the three ranges computed and the right one kept.
        const __m256d t = _mm256_div_pd(y0, x0);
        const __m256d sign =
            _mm256_blendv_pd(one, _mm256_set1_pd(-1.0), _mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_LT_OQ));
        const __m256d a = _mm256_andnot_pd(signBit, t);
        const __m256d far = _mm256_cmp_pd(a, _mm256_set1_pd(kTan3PiOver8), _CMP_GT_OQ);
        const __m256d mid = _mm256_andnot_pd(far, _mm256_cmp_pd(a, _mm256_set1_pd(0.66), _CMP_GT_OQ));
        // One division: -(1 / a) is -1 / a and a is a / 1, bit for bit.
        const __m256d over =
            _mm256_blendv_pd(_mm256_blendv_pd(a, _mm256_sub_pd(a, one), mid), _mm256_set1_pd(-1.0), far);
        const __m256d under = _mm256_blendv_pd(_mm256_blendv_pd(one, _mm256_add_pd(a, one), mid), a, far);
        const __m256d r = _mm256_div_pd(over, under);
        const __m256d base = _mm256_blendv_pd(_mm256_blendv_pd(_mm256_setzero_pd(), _mm256_set1_pd(Base::kPi / 4), mid),
                                              _mm256_set1_pd(Base::kPi / 2), far);
        const __m256d rest =
            _mm256_blendv_pd(_mm256_blendv_pd(_mm256_setzero_pd(), _mm256_set1_pd(0.5 * kPiOver2Rest), mid),
                             _mm256_set1_pd(kPiOver2Rest), far);
        const __m256d z = _mm256_mul_pd(r, r);
        __m256d num = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kAtanP[0]), z), _mm256_set1_pd(kAtanP[1]));
        num = _mm256_add_pd(_mm256_mul_pd(num, z), _mm256_set1_pd(kAtanP[2]));
        num = _mm256_add_pd(_mm256_mul_pd(num, z), _mm256_set1_pd(kAtanP[3]));
        num = _mm256_add_pd(_mm256_mul_pd(num, z), _mm256_set1_pd(kAtanP[4]));
        __m256d den = _mm256_add_pd(z, _mm256_set1_pd(kAtanQ[0]));
        den = _mm256_add_pd(_mm256_mul_pd(den, z), _mm256_set1_pd(kAtanQ[1]));
        den = _mm256_add_pd(_mm256_mul_pd(den, z), _mm256_set1_pd(kAtanQ[2]));
        den = _mm256_add_pd(_mm256_mul_pd(den, z), _mm256_set1_pd(kAtanQ[3]));
        den = _mm256_add_pd(_mm256_mul_pd(den, z), _mm256_set1_pd(kAtanQ[4]));
        const __m256d fit = _mm256_add_pd(_mm256_mul_pd(r, _mm256_div_pd(_mm256_mul_pd(z, num), den)), r);
        const __m256d half = _mm256_blendv_pd(_mm256_set1_pd(Base::kPi), _mm256_set1_pd(-Base::kPi),
                                              _mm256_cmp_pd(y0, _mm256_setzero_pd(), _CMP_LT_OQ));
        const __m256d turned = _mm256_andnot_pd(_mm256_cmp_pd(x0, _mm256_setzero_pd(), _CMP_GT_OQ), half);
        __m256d turn = _mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(sign, _mm256_add_pd(base, _mm256_add_pd(fit, rest))), turned), twoPi);
        turn = _mm256_sub_pd(turn, _mm256_and_pd(_mm256_cmp_pd(turn, twoPi, _CMP_GE_OQ), twoPi));
        const __m128 longitude = _mm256_cvtpd_ps(turn);
        const __m128 sx =
            _mm_add_ps(_mm_div_ps(_mm_mul_ps(longitude, _mm_set1_ps(m.W)), _mm_set1_ps(kTwoPiF)), _mm_set1_ps(0.5f));
        const __m128 sy = _mm_div_ps(_mm_mul_ps(_mm_add_ps(_mm_load_ps(lat), _mm_set1_ps(kHalfPiF)), _mm_set1_ps(m.H)),
                                     _mm_set1_ps(kPiF));
        _mm_storeu_ps(out + 2 * done, _mm_unpacklo_ps(sx, sy));
        _mm_storeu_ps(out + 2 * done + 4, _mm_unpackhi_ps(sx, sy));
    }
    return done;
}

#if defined(__GNUC__) && !defined(__clang__)
// Each product and sum rounded apart, as at() rounds them: AVX-512 brings
// FMA, which the compiler would otherwise fuse in.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// fourPositions of eight pixels a block under AVX-512, lane by lane the
// same operations.
__attribute__((target("avx512f,avx512vl,avx512dq"))) int eightPositions(const ViewMapping& m, int i0, int n, int y,
                                                                        float* out)
{
    const __m256 s = _mm256_set1_ps(m.s);
    const __m256 M = _mm256_set1_ps((y - m.direction[1]) * m.s), X = _mm256_set1_ps(m.X);
    const auto row = [&](int k, __m256 N) {
        return _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m.R.m[k][0]), N), _mm256_mul_ps(_mm256_set1_ps(m.R.m[k][1]), M)),
            _mm256_mul_ps(_mm256_set1_ps(m.R.m[k][2]), X));
    };
    const __m512d twoPi = _mm512_set1_pd(Base::kTwoPi), one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd();
    const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    int done = 0;
    for (; done + 8 <= n; done += 8) {
        const int i = i0 + done;
        const __m256 N =
            _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(i),
                                                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
                                        _mm256_set1_ps(m.direction[0])),
                          s);
        const __m256 v0 = row(0, N), v1 = row(1, N), v2 = row(2, N);
        const __m512d y0 = _mm512_cvtps_pd(v0), x0 = _mm512_cvtps_pd(v2);
        const __mmask8 fine = _mm512_cmp_pd_mask(x0, zero, _CMP_NEQ_OQ) &
                              _mm512_cmp_pd_mask(_mm512_abs_pd(x0), inf, _CMP_LT_OQ) &
                              _mm512_cmp_pd_mask(_mm512_abs_pd(y0), inf, _CMP_LT_OQ);
        if (fine != 0xff) {
            for (int k = 0; k < 8; ++k)
                m.at(i + k, y, out[2 * (done + k)], out[2 * (done + k) + 1]);
            continue;
        }
        const __m256 len = _mm256_sqrt_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v0, v0), _mm256_mul_ps(v1, v1)), _mm256_mul_ps(v2, v2)));
        alignas(32) float q[8], l[8], lat[8];
        _mm256_store_ps(q, _mm256_div_ps(v1, len));
        _mm256_store_ps(l, len);
        for (int k = 0; k < 8; ++k)
            lat[k] = l[k] > 0 ? std::asin(q[k]) : 0.0f;
        const __m512d t = _mm512_div_pd(y0, x0);
        const __m512d sign = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, zero, _CMP_LT_OQ), one, _mm512_set1_pd(-1.0));
        const __m512d a = _mm512_abs_pd(t);
        const __mmask8 far = _mm512_cmp_pd_mask(a, _mm512_set1_pd(kTan3PiOver8), _CMP_GT_OQ);
        const __mmask8 mid = __mmask8(~far) & _mm512_cmp_pd_mask(a, _mm512_set1_pd(0.66), _CMP_GT_OQ);
        const __m512d over =
            _mm512_mask_blend_pd(far, _mm512_mask_blend_pd(mid, a, _mm512_sub_pd(a, one)), _mm512_set1_pd(-1.0));
        const __m512d under = _mm512_mask_blend_pd(far, _mm512_mask_blend_pd(mid, one, _mm512_add_pd(a, one)), a);
        const __m512d r = _mm512_div_pd(over, under);
        const __m512d base = _mm512_mask_blend_pd(far, _mm512_mask_blend_pd(mid, zero, _mm512_set1_pd(Base::kPi / 4)),
                                                  _mm512_set1_pd(Base::kPi / 2));
        const __m512d rest = _mm512_mask_blend_pd(
            far, _mm512_mask_blend_pd(mid, zero, _mm512_set1_pd(0.5 * kPiOver2Rest)), _mm512_set1_pd(kPiOver2Rest));
        const __m512d z = _mm512_mul_pd(r, r);
        __m512d num = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(kAtanP[0]), z), _mm512_set1_pd(kAtanP[1]));
        num = _mm512_add_pd(_mm512_mul_pd(num, z), _mm512_set1_pd(kAtanP[2]));
        num = _mm512_add_pd(_mm512_mul_pd(num, z), _mm512_set1_pd(kAtanP[3]));
        num = _mm512_add_pd(_mm512_mul_pd(num, z), _mm512_set1_pd(kAtanP[4]));
        __m512d den = _mm512_add_pd(z, _mm512_set1_pd(kAtanQ[0]));
        den = _mm512_add_pd(_mm512_mul_pd(den, z), _mm512_set1_pd(kAtanQ[1]));
        den = _mm512_add_pd(_mm512_mul_pd(den, z), _mm512_set1_pd(kAtanQ[2]));
        den = _mm512_add_pd(_mm512_mul_pd(den, z), _mm512_set1_pd(kAtanQ[3]));
        den = _mm512_add_pd(_mm512_mul_pd(den, z), _mm512_set1_pd(kAtanQ[4]));
        const __m512d fit = _mm512_add_pd(_mm512_mul_pd(r, _mm512_div_pd(_mm512_mul_pd(z, num), den)), r);
        const __m512d half = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(y0, zero, _CMP_LT_OQ), _mm512_set1_pd(Base::kPi),
                                                  _mm512_set1_pd(-Base::kPi));
        const __m512d turned = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x0, zero, _CMP_GT_OQ), half, zero);
        __m512d turn = _mm512_add_pd(
            _mm512_add_pd(_mm512_mul_pd(sign, _mm512_add_pd(base, _mm512_add_pd(fit, rest))), turned), twoPi);
        turn = _mm512_mask_sub_pd(turn, _mm512_cmp_pd_mask(turn, twoPi, _CMP_GE_OQ), turn, twoPi);
        const __m256 longitude = _mm512_cvtpd_ps(turn);
        const __m256 sx =
            _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(longitude, _mm256_set1_ps(m.W)), _mm256_set1_ps(kTwoPiF)),
                          _mm256_set1_ps(0.5f));
        const __m256 sy = _mm256_div_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(lat), _mm256_set1_ps(kHalfPiF)), _mm256_set1_ps(m.H)),
            _mm256_set1_ps(kPiF));
        const __m256 lo = _mm256_unpacklo_ps(sx, sy), hi = _mm256_unpackhi_ps(sx, sy);
        _mm256_storeu_ps(out + 2 * done, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 2 * done + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    return done;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif

void ViewMapping::row(int i0, int n, int y, float* out) const
{
    int done = 0;
#if defined(__x86_64__)
    if (widestSampling())
        done = eightPositions(*this, i0, n, y, out);
    if (wideSampling())
        done += fourPositions(*this, i0 + done, n - done, y, out + 2 * std::ptrdiff_t(done));
#endif
    for (; done < n; ++done)
        at(i0 + done, y, out[2 * done], out[2 * done + 1]);
}

} // namespace

// The sample position of every view pixel of a box: what they depend on
// (the input's size, the view's direction and distance) is kept with them,
// so that a view re-pointed at a box inside this one with the same
// geometry (the next pattern inside the search area, the next frame's
// search area) reads them again instead of computing them anew.
struct SphericalToPerspectiveIop::WindowPositions {
    float W = 0, H = 0, direction[2] = {0, 0}, distance = 0;
    // The view pixels mapped: columns x0..x0 + w - 1, rows y0..y0 + h - 1.
    int x0 = 0, y0 = 0, w = 0, h = 0;
    // sx, sy per view pixel, each written before it is read (not cleared first).
    std::unique_ptr<float[]> positions;
    float minX = 0, maxX = 0, minY = 0, maxY = 0;

    bool sameView(float W_, float H_, const float direction_[2], float distance_) const
    {
        return W == W_ && H == H_ && direction[0] == direction_[0] && direction[1] == direction_[1] &&
               distance == distance_;
    }
    bool holds(int bx0, int by0, int bx1, int by1) const
    {
        return bx0 >= x0 && by0 >= y0 && bx1 < x0 + w && by1 < y0 + h;
    }
};

struct SphericalToPerspectiveIop::SourceWindow {
    std::uint64_t inputHash = 0;
    Norv::Image::Box box; // the input's box: taps clamp to it
    std::shared_ptr<const WindowPositions> mapped;
    // The input pixels read: columns wx0..wx0 + ww - 1, rows wy0..wy0 + wh - 1,
    // channelCount values a pixel.
    int wx0 = 0, wy0 = 0, ww = 0, wh = 0;
    Norv::Image::Channel channels[Norv::Image::Chan_Max + 1];
    int channelCount = 0;
    std::unique_ptr<float[]> pixels;
    std::size_t pixelCount = 0;
    bool finite = false; // every value a finite number
    // The samples of a view row as a fill made them (the window's channels,
    // a span of its mapped columns, for one filter), so that the next fill
    // of that span (the pattern inside the preview just filled) copies them.
    // state: 0 none, 1 being made, 2 made.
    struct RowSamples {
        std::atomic<int> state{0};
        int a = 0, b = 0, type = -1;
        float support = 0;
        float* values = nullptr; // column a's, in `samples`
    };
    std::unique_ptr<RowSamples[]> rows; // one a mapped row
    // Room for every mapped pixel's three samples, made once for the rows.
    std::unique_ptr<float[]> samples;
    float* samplesOf(int y, int i) const
    {
        return samples.get() + (std::size_t(y - mapped->y0) * mapped->w + (i - mapped->x0)) * 3;
    }

    bool holds(int i, int y) const
    {
        const WindowPositions& m = *mapped;
        return i >= m.x0 && i < m.x0 + m.w && y >= m.y0 && y < m.y0 + m.h;
    }
    const float* positionOf(int i, int y) const
    {
        const WindowPositions& m = *mapped;
        return &m.positions[(std::size_t(y - m.y0) * m.w + (i - m.x0)) * 2];
    }
    // Iop::sample of the input at (cx, cy) with a one-pixel footprint, over
    // the window: the same taps, weights and sums. Writes value[k] for the
    // window's channel k.
    template <int Count, int Type> void sample(float cx, float cy, float support, float* value) const;
};

namespace {

// Views larger than this many pixels sample the input as a whole.
constexpr long kMostWindowPixels = 1L << 22;
// A window's input values kept while the next one is read: no more than this.
constexpr std::size_t kMostKeptValues = std::size_t(1) << 20;
// A window holding on to the pixels before it grows to this many times its own at most.
constexpr std::size_t kMostHeldGrowth = 4;

// Filter::weight, here where the sampling loop can inline it: the same
// expressions give the same bits.
inline float tapWeight(int type, float d)
{
    const float a = std::fabs(d);
    switch (type) {
    case Norv::Image::Filter::Impulse:
        return a < 0.5f ? 1.0f : 0.0f;
    case Norv::Image::Filter::Linear:
        return a < 1.0f ? 1.0f - a : 0.0f;
    default:
        if (a < 1.0f)
            return 1.5f * a * a * a - 2.5f * a * a + 1.0f;
        if (a < 2.0f)
            return -0.5f * a * a * a + 2.5f * a * a - 4.0f * a + 2.0f;
        return 0.0f;
    }
}

// std::floor and std::ceil as ints of a finite value well inside the int
// range (window positions are finite and clamped near the box): the same
// integers without a library call.
inline int floorInt(float v)
{
    const int i = static_cast<int>(v);
    return i - (static_cast<float>(i) > v);
}
inline int ceilInt(float v)
{
    const int i = static_cast<int>(v);
    return i + (static_cast<float>(i) < v);
}

} // namespace

#if defined(__SSE2__)
namespace {
// tapWeight's cubic of four distances, lane by lane the same operations.
__m128 cubicWeights(__m128 d)
{
    const __m128 a = _mm_and_ps(d, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    const __m128 a2 = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.5f), a), a);
    const __m128 inner =
        _mm_add_ps(_mm_sub_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(1.5f), a), a), a), a2), _mm_set1_ps(1.0f));
    const __m128 outer =
        _mm_add_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(-0.5f), a), a), a), a2),
                              _mm_mul_ps(_mm_set1_ps(4.0f), a)),
                   _mm_set1_ps(2.0f));
    const __m128 inNear = _mm_cmplt_ps(a, _mm_set1_ps(1.0f)), inFar = _mm_cmplt_ps(a, _mm_set1_ps(2.0f));
    return _mm_or_ps(_mm_and_ps(inNear, inner), _mm_andnot_ps(inNear, _mm_and_ps(inFar, outer)));
}
} // namespace
#endif

// The taps of one axis from i0 to i1 about u: their weights summed in
// order (returned), and those of non-zero weight with their window offsets
// (the tap clamped into lo..hi, less origin). Four cubic taps, the usual
// case, are weighed four at once: the same operations lane by lane.
template <int Type>
inline float axisTaps(int i0, int i1, float u, int lo, int hi, int origin, float* w, int* t, int& count)
{
    float all[8];
    const int n = i1 - i0 + 1;
#if defined(__SSE2__)
    if (Type == Norv::Image::Filter::Cubic && n == 4) {
        const __m128 d =
            _mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(i0), _mm_setr_epi32(0, 1, 2, 3))), _mm_set1_ps(u));
        _mm_storeu_ps(all, cubicWeights(d));
    } else
#endif
    {
        for (int k = 0; k < n; ++k)
            all[k] = tapWeight(Type, static_cast<float>(i0 + k) - u);
    }
    float sum = 0.0f;
    count = 0;
    const bool inside = i0 >= lo && i1 <= hi;
    for (int k = 0; k < n; ++k) {
        sum += all[k];
        if (all[k] != 0.0f) {
            w[count] = all[k];
            t[count++] = (inside ? i0 + k : std::min(std::max(i0 + k, lo), hi)) - origin;
        }
    }
    return sum;
}

// Count is the number of channels when known at compile time, 0 for any;
// Type the filter's type.
template <int Count, int Type>
void SphericalToPerspectiveIop::SourceWindow::sample(float cx, float cy, float support, float* value) const
{
    constexpr int type = Type;
    const int n = Count > 0 ? Count : channelCount;
    const Norv::Image::Box& b = box;
    const float* px = pixels.get();
    auto clampX = [&](int x) { return std::min(std::max(x, b.x()), b.r() - 1); };
    auto clampY = [&](int y) { return std::min(std::max(y, b.y()), b.t() - 1); };
    auto pixelAt = [&](float x, float y) {
        x = std::min(std::max(x, static_cast<float>(b.x())), static_cast<float>(b.r()));
        y = std::min(std::max(y, static_cast<float>(b.y())), static_cast<float>(b.t()));
        const float* at = px + (std::size_t(clampY(floorInt(y)) - wy0) * ww + (clampX(floorInt(x)) - wx0)) * n;
        for (int k = 0; k < n; ++k)
            value[k] = at[k];
    };
    if (type == Norv::Image::Filter::Impulse) {
        pixelAt(cx, cy);
        return;
    }
    // A one-pixel footprint: the kernel at scale 1, d / 1 is d.
    const float rx = support, ry = support;
    cx = std::min(std::max(cx, static_cast<float>(b.x()) - rx - 1.0f), static_cast<float>(b.r()) + rx + 1.0f);
    cy = std::min(std::max(cy, static_cast<float>(b.y()) - ry - 1.0f), static_cast<float>(b.t()) + ry + 1.0f);
    const float u = cx - 0.5f, v = cy - 0.5f;
    const int i0 = ceilInt(u - rx), i1 = floorInt(u + rx);
    const int j0 = ceilInt(v - ry), j1 = floorInt(v + ry);
    // Supports are at most two pixels: five taps an axis. Only the taps of
    // non-zero weight are summed, in the order the general sampler sums them.
    float wx[8], wy[8];
    int ti[8], tj[8], ni = 0, nj = 0;
    const float sumX = axisTaps<Type>(i0, i1, u, b.x(), b.r() - 1, wx0, wx, ti, ni);
    const float sumY = axisTaps<Type>(j0, j1, v, b.y(), b.t() - 1, wy0, wy, tj, nj);
    const double total = static_cast<double>(sumX) * sumY;
    if (total == 0.0) {
        pixelAt(cx, cy);
        return;
    }
#if defined(__SSE2__)
    if constexpr (Count == 3) {
        // Red and green in the two lanes of one register, blue beside: the
        // same products and sums, lane by lane.
        __m128d rg = _mm_setzero_pd();
        double blue = 0.0;
        for (int jj = 0; jj < nj; ++jj) {
            const float* line = px + std::size_t(tj[jj]) * ww * 3;
            const double wyd = wy[jj];
            for (int ii = 0; ii < ni; ++ii) {
                const double wgt = static_cast<double>(wx[ii]) * wyd;
                const float* at = line + std::size_t(ti[ii]) * 3;
                const __m128d two =
                    _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
                rg = _mm_add_pd(rg, _mm_mul_pd(_mm_set1_pd(wgt), two));
                blue += wgt * at[2];
            }
        }
        double both[2];
        _mm_storeu_pd(both, _mm_div_pd(rg, _mm_set1_pd(total)));
        value[0] = static_cast<float>(both[0]);
        value[1] = static_cast<float>(both[1]);
        value[2] = static_cast<float>(blue / total);
        return;
    }
#endif
    double sums[Count > 0 ? Count : Norv::Image::Chan_Max + 1];
    std::fill(sums, sums + n, 0.0);
    for (int jj = 0; jj < nj; ++jj) {
        const float* line = px + std::size_t(tj[jj]) * ww * n;
        for (int ii = 0; ii < ni; ++ii) {
            const double wgt = static_cast<double>(wx[ii]) * wy[jj];
            const float* at = line + std::size_t(ti[ii]) * n;
            for (int k = 0; k < n; ++k)
                sums[k] += wgt * at[k];
        }
    }
    for (int k = 0; k < n; ++k)
        value[k] = static_cast<float>(sums[k] / total);
}

namespace {

#if defined(__x86_64__)
// Four view pixels' cubic samples of a three-channel window at once, one
// pixel a lane: the scalar sampler's float weights, double products and
// sums in its order, so the same bits (no FMA, which would round once
// where it rounds twice). False, with nothing written, when a pixel is not
// the plain case (a tap outside the box, a reach past the image's edge, a
// zero weight or five taps an axis among values not all finite); the
// caller samples those one by one.
__attribute__((target("avx2"))) bool cubicRgbFour(const SphericalToPerspectiveIop::SourceWindow& w, const float* p,
                                                  float W, float H, float reach, float* const out[3])
{
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    const __m128 X = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), Y = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 R = _mm_set1_ps(reach);
    // The engine's test: taps past an edge come from across the seam or the pole.
    __m128 bad =
        _mm_or_ps(_mm_cmplt_ps(_mm_sub_ps(X, R), _mm_setzero_ps()), _mm_cmpgt_ps(_mm_add_ps(X, R), _mm_set1_ps(W)));
    bad = _mm_or_ps(bad, _mm_or_ps(_mm_cmplt_ps(_mm_sub_ps(Y, R), _mm_setzero_ps()),
                                   _mm_cmpgt_ps(_mm_add_ps(Y, R), _mm_set1_ps(H))));
    if (_mm_movemask_ps(bad))
        return false;
    const __m128 half = _mm_set1_ps(0.5f), two = _mm_set1_ps(2.0f);
    const __m128 U = _mm_sub_ps(X, half), V = _mm_sub_ps(Y, half);
    const auto ceilOf = [](__m128 v) {
        const __m128i t = _mm_cvttps_epi32(v);
        return _mm_sub_epi32(t, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(t), v)));
    };
    const auto floorOf = [](__m128 v) {
        const __m128i t = _mm_cvttps_epi32(v);
        return _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), v)));
    };
    __m128i i0 = ceilOf(_mm_sub_ps(U, two)), j0 = ceilOf(_mm_sub_ps(V, two));
    const __m128i i1 = floorOf(_mm_add_ps(U, two)), j1 = floorOf(_mm_add_ps(V, two));
    const __m128i three = _mm_set1_epi32(3);
    if (w.finite) {
        // A position at a pixel's centre has five taps, the outer two and
        // the two beside the centre weighing 0: with finite values, taps
        // that weigh 0 change no sum, so the four from the second serve.
        const __m128i four = _mm_set1_epi32(4), mid = _mm_set1_epi32(2);
        i0 = _mm_sub_epi32(i0,
                           _mm_and_si128(_mm_cmpeq_epi32(_mm_sub_epi32(i1, i0), four),
                                         _mm_castps_si128(_mm_cmpeq_ps(_mm_cvtepi32_ps(_mm_add_epi32(i0, mid)), U))));
        j0 = _mm_sub_epi32(j0,
                           _mm_and_si128(_mm_cmpeq_epi32(_mm_sub_epi32(j1, j0), four),
                                         _mm_castps_si128(_mm_cmpeq_ps(_mm_cvtepi32_ps(_mm_add_epi32(j0, mid)), V))));
    }
    __m128i wrong =
        _mm_or_si128(_mm_xor_si128(_mm_sub_epi32(i1, i0), three), _mm_xor_si128(_mm_sub_epi32(j1, j0), three));
    const Norv::Image::Box& box = w.box;
    wrong = _mm_or_si128(wrong, _mm_cmplt_epi32(i0, _mm_set1_epi32(box.x())));
    wrong = _mm_or_si128(wrong, _mm_cmpgt_epi32(i1, _mm_set1_epi32(box.r() - 1)));
    wrong = _mm_or_si128(wrong, _mm_cmplt_epi32(j0, _mm_set1_epi32(box.y())));
    wrong = _mm_or_si128(wrong, _mm_cmpgt_epi32(j1, _mm_set1_epi32(box.t() - 1)));
    if (!_mm_testz_si128(wrong, wrong))
        return false;
    __m128 wx[4], wy[4];
    __m128 sumX = _mm_setzero_ps(), sumY = _mm_setzero_ps(), zero = _mm_setzero_ps();
    for (int k = 0; k < 4; ++k) {
        const __m128i kk = _mm_set1_epi32(k);
        wx[k] = cubicWeights(_mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(i0, kk)), U));
        wy[k] = cubicWeights(_mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(j0, kk)), V));
        sumX = _mm_add_ps(sumX, wx[k]);
        sumY = _mm_add_ps(sumY, wy[k]);
        zero = _mm_or_ps(zero, _mm_or_ps(_mm_cmpeq_ps(wx[k], _mm_setzero_ps()), _mm_cmpeq_ps(wy[k], _mm_setzero_ps())));
    }
    const __m256d total = _mm256_mul_pd(_mm256_cvtps_pd(sumX), _mm256_cvtps_pd(sumY));
    if ((!w.finite && _mm_movemask_ps(zero)) ||
        _mm256_movemask_pd(_mm256_cmp_pd(total, _mm256_setzero_pd(), _CMP_EQ_OQ)))
        return false;
    // Each lane's first tap in the window's values.
    const __m128i base =
        _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(_mm_sub_epi32(j0, _mm_set1_epi32(w.wy0)), _mm_set1_epi32(w.ww)),
                                      _mm_sub_epi32(i0, _mm_set1_epi32(w.wx0))),
                        three);
    alignas(16) int first[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(first), base);
    const float* px = w.pixels.get();
    const std::ptrdiff_t line = std::ptrdiff_t(w.ww) * 3;
    __m256d wxd[4];
    for (int k = 0; k < 4; ++k)
        wxd[k] = _mm256_cvtps_pd(wx[k]);
    __m256d sr = _mm256_setzero_pd(), sg = sr, sb = sr;
    for (int jj = 0; jj < 4; ++jj) {
        const __m256d wyd = _mm256_cvtps_pd(wy[jj]);
        // A lane's four taps are twelve values in a row: three fours of each
        // lane, turned, give every tap's channel in the four lanes.
        __m128 c[3][4];
        for (int lane = 0; lane < 4; ++lane) {
            const float* at = px + first[lane] + jj * line;
            for (int q = 0; q < 3; ++q)
                c[q][lane] = _mm_loadu_ps(at + 4 * q);
        }
        for (int q = 0; q < 3; ++q)
            _MM_TRANSPOSE4_PS(c[q][0], c[q][1], c[q][2], c[q][3]);
        const __m128* v = &c[0][0]; // r0 g0 b0 r1 g1 b1 r2 g2 b2 r3 g3 b3
        for (int ii = 0; ii < 4; ++ii) {
            const __m256d wgt = _mm256_mul_pd(wxd[ii], wyd);
            sr = _mm256_add_pd(sr, _mm256_mul_pd(wgt, _mm256_cvtps_pd(v[3 * ii])));
            sg = _mm256_add_pd(sg, _mm256_mul_pd(wgt, _mm256_cvtps_pd(v[3 * ii + 1])));
            sb = _mm256_add_pd(sb, _mm256_mul_pd(wgt, _mm256_cvtps_pd(v[3 * ii + 2])));
        }
    }
    _mm_storeu_ps(out[0], _mm256_cvtpd_ps(_mm256_div_pd(sr, total)));
    _mm_storeu_ps(out[1], _mm256_cvtpd_ps(_mm256_div_pd(sg, total)));
    _mm_storeu_ps(out[2], _mm256_cvtpd_ps(_mm256_div_pd(sb, total)));
    return true;
}
#endif

#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// The eight-pixel sampler rounds every product and sum apart, as the
// others do: AVX-512 brings FMA, which the compiler would otherwise fuse in.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
// The conversions' own headers leave a lane undefined on purpose; the
// lambdas passing 256-bit values are inlined, never called across objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// cubicRgbFour of eight view pixels: the same tests, weights, products and
// sums lane by lane, so the same bits; out[0..2] get eight reds, greens, blues.
__attribute__((target("avx512f,avx512vl,avx512dq"))) bool
cubicRgbEight(const SphericalToPerspectiveIop::SourceWindow& w, const float* p, float W, float H, float reach,
              float* const out[3])
{
    // cubicWeights of eight distances, lane by lane the same operations.
    const auto cubicWeightsEight = [](__m256 d) {
        const __m256 a = _mm256_and_ps(d, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
        const __m256 a2 = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(2.5f), a), a);
        const __m256 inner =
            _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(1.5f), a), a), a), a2),
                          _mm256_set1_ps(1.0f));
        const __m256 outer = _mm256_add_ps(
            _mm256_sub_ps(
                _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(-0.5f), a), a), a), a2),
                _mm256_mul_ps(_mm256_set1_ps(4.0f), a)),
            _mm256_set1_ps(2.0f));
        const __m256 inNear = _mm256_cmp_ps(a, _mm256_set1_ps(1.0f), _CMP_LT_OQ);
        const __m256 inFar = _mm256_cmp_ps(a, _mm256_set1_ps(2.0f), _CMP_LT_OQ);
        return _mm256_or_ps(_mm256_and_ps(inNear, inner), _mm256_andnot_ps(inNear, _mm256_and_ps(inFar, outer)));
    };
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    const auto inOrder = [](__m256 v) {
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
    };
    const __m256 X = inOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256 Y = inOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256 R = _mm256_set1_ps(reach), zero = _mm256_setzero_ps();
    __m256 bad = _mm256_or_ps(_mm256_cmp_ps(_mm256_sub_ps(X, R), zero, _CMP_LT_OQ),
                              _mm256_cmp_ps(_mm256_add_ps(X, R), _mm256_set1_ps(W), _CMP_GT_OQ));
    bad = _mm256_or_ps(bad, _mm256_or_ps(_mm256_cmp_ps(_mm256_sub_ps(Y, R), zero, _CMP_LT_OQ),
                                         _mm256_cmp_ps(_mm256_add_ps(Y, R), _mm256_set1_ps(H), _CMP_GT_OQ)));
    if (_mm256_movemask_ps(bad))
        return false;
    const __m256 half = _mm256_set1_ps(0.5f), two = _mm256_set1_ps(2.0f);
    const __m256 U = _mm256_sub_ps(X, half), V = _mm256_sub_ps(Y, half);
    const auto ceilOf = [](__m256 v) {
        const __m256i t = _mm256_cvttps_epi32(v);
        return _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), v, _CMP_LT_OQ)));
    };
    const auto floorOf = [](__m256 v) {
        const __m256i t = _mm256_cvttps_epi32(v);
        return _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), v, _CMP_GT_OQ)));
    };
    __m256i i0 = ceilOf(_mm256_sub_ps(U, two)), j0 = ceilOf(_mm256_sub_ps(V, two));
    const __m256i i1 = floorOf(_mm256_add_ps(U, two)), j1 = floorOf(_mm256_add_ps(V, two));
    const __m256i three = _mm256_set1_epi32(3);
    if (w.finite) {
        const __m256i four = _mm256_set1_epi32(4), mid = _mm256_set1_epi32(2);
        const auto centred = [&](__m256i s0, __m256i s1, __m256 u) {
            return _mm256_and_si256(
                _mm256_cmpeq_epi32(_mm256_sub_epi32(s1, s0), four),
                _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(s0, mid)), u, _CMP_EQ_OQ)));
        };
        i0 = _mm256_sub_epi32(i0, centred(i0, i1, U));
        j0 = _mm256_sub_epi32(j0, centred(j0, j1, V));
    }
    __m256i wrong = _mm256_or_si256(_mm256_xor_si256(_mm256_sub_epi32(i1, i0), three),
                                    _mm256_xor_si256(_mm256_sub_epi32(j1, j0), three));
    const Norv::Image::Box& box = w.box;
    wrong = _mm256_or_si256(wrong, _mm256_cmpgt_epi32(_mm256_set1_epi32(box.x()), i0));
    wrong = _mm256_or_si256(wrong, _mm256_cmpgt_epi32(i1, _mm256_set1_epi32(box.r() - 1)));
    wrong = _mm256_or_si256(wrong, _mm256_cmpgt_epi32(_mm256_set1_epi32(box.y()), j0));
    wrong = _mm256_or_si256(wrong, _mm256_cmpgt_epi32(j1, _mm256_set1_epi32(box.t() - 1)));
    if (!_mm256_testz_si256(wrong, wrong))
        return false;
    __m256 wx[4], wy[4];
    __m256 sumX = zero, sumY = zero, zeroWeight = zero;
    for (int k = 0; k < 4; ++k) {
        const __m256i kk = _mm256_set1_epi32(k);
        wx[k] = cubicWeightsEight(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(i0, kk)), U));
        wy[k] = cubicWeightsEight(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(j0, kk)), V));
        sumX = _mm256_add_ps(sumX, wx[k]);
        sumY = _mm256_add_ps(sumY, wy[k]);
        zeroWeight = _mm256_or_ps(
            zeroWeight, _mm256_or_ps(_mm256_cmp_ps(wx[k], zero, _CMP_EQ_OQ), _mm256_cmp_ps(wy[k], zero, _CMP_EQ_OQ)));
    }
    const __m512d total = _mm512_mul_pd(_mm512_cvtps_pd(sumX), _mm512_cvtps_pd(sumY));
    if ((!w.finite && _mm256_movemask_ps(zeroWeight)) || _mm512_cmp_pd_mask(total, _mm512_setzero_pd(), _CMP_EQ_OQ))
        return false;
    const __m256i base = _mm256_mullo_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(j0, _mm256_set1_epi32(w.wy0)), _mm256_set1_epi32(w.ww)),
                         _mm256_sub_epi32(i0, _mm256_set1_epi32(w.wx0))),
        three);
    alignas(32) int first[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(first), base);
    const float* px = w.pixels.get();
    const std::ptrdiff_t line = std::ptrdiff_t(w.ww) * 3;
    __m512d wxd[4];
    for (int k = 0; k < 4; ++k)
        wxd[k] = _mm512_cvtps_pd(wx[k]);
    __m512d sr = _mm512_setzero_pd(), sg = sr, sb = sr;
    for (int jj = 0; jj < 4; ++jj) {
        const __m512d wyd = _mm512_cvtps_pd(wy[jj]);
        // Lanes l and l + 4 share a register, one in each half; each half
        // turned as cubicRgbFour turns its four.
        __m256 c[3][4];
        for (int lane = 0; lane < 4; ++lane) {
            const float* lo = px + first[lane] + jj * line;
            const float* hi = px + first[lane + 4] + jj * line;
            for (int q = 0; q < 3; ++q)
                c[q][lane] =
                    _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo + 4 * q)), _mm_loadu_ps(hi + 4 * q), 1);
        }
        __m256 v[12]; // r0 g0 b0 r1 g1 b1 r2 g2 b2 r3 g3 b3
        for (int q = 0; q < 3; ++q) {
            const __m256 t0 = _mm256_unpacklo_ps(c[q][0], c[q][1]), t1 = _mm256_unpacklo_ps(c[q][2], c[q][3]);
            const __m256 t2 = _mm256_unpackhi_ps(c[q][0], c[q][1]), t3 = _mm256_unpackhi_ps(c[q][2], c[q][3]);
            v[4 * q] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
            v[4 * q + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
            v[4 * q + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
            v[4 * q + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
        }
        for (int ii = 0; ii < 4; ++ii) {
            const __m512d wgt = _mm512_mul_pd(wxd[ii], wyd);
            sr = _mm512_add_pd(sr, _mm512_mul_pd(wgt, _mm512_cvtps_pd(v[3 * ii])));
            sg = _mm512_add_pd(sg, _mm512_mul_pd(wgt, _mm512_cvtps_pd(v[3 * ii + 1])));
            sb = _mm512_add_pd(sb, _mm512_mul_pd(wgt, _mm512_cvtps_pd(v[3 * ii + 2])));
        }
    }
    _mm256_storeu_ps(out[0], _mm512_cvtpd_ps(_mm512_div_pd(sr, total)));
    _mm256_storeu_ps(out[1], _mm512_cvtpd_ps(_mm512_div_pd(sg, total)));
    _mm256_storeu_ps(out[2], _mm512_cvtpd_ps(_mm512_div_pd(sb, total)));
    return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif

std::atomic<bool>& wideSamplingOn()
{
    static std::atomic<bool> on{true};
    return on;
}

bool wideSampling()
{
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide && wideSamplingOn().load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// The eight-pixel sampler where the processor has AVX-512.
bool widestSampling()
{
#if defined(__x86_64__)
    static const bool widest =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    return widest && wideSampling();
#else
    return false;
#endif
}

} // namespace

void setWideViewSampling(bool on) { wideSamplingOn().store(on); }

bool SphericalToPerspectiveIop::paddedBox(int& x0, int& y0, int& x1, int& y1) const
{
    const float pad = viewingPadding;
    const double ex0 = std::ceil(double(viewingExtent[0]) - pad), ex1 = std::floor(double(viewingExtent[2]) + pad);
    const double ey0 = std::ceil(double(viewingExtent[1]) - pad), ey1 = std::floor(double(viewingExtent[3]) + pad);
    const double bx0 = std::max(ex0, double(info_.x())), bx1 = std::min(ex1, double(info_.r() - 1));
    const double by0 = std::max(ey0, double(info_.y())), by1 = std::min(ey1, double(info_.t() - 1));
    if (!(bx0 <= bx1 && by0 <= by1) || (bx1 - bx0 + 1) * (by1 - by0 + 1) > kMostWindowPixels)
        return false;
    x0 = int(bx0);
    x1 = int(bx1);
    y0 = int(by0);
    y1 = int(by1);
    return true;
}

namespace {

// A grid of values kept from before: columns x0..x0 + w - 1, rows
// y0..y0 + h - 1, `per` floats a pixel.
struct HeldGrid {
    int x0, y0, w, h;
    const float* values;
};

// The columns c0..c1 - 1 of row y that `held` holds, copied into `row`
// (columns x0..x0 + w - 1); c0 = c1 = x0 when it holds none.
void copyHeld(const HeldGrid& held, int per, int y, int x0, int w, float* row, int& c0, int& c1)
{
    c0 = c1 = x0;
    if (y < held.y0 || y >= held.y0 + held.h)
        return;
    const int a = std::max(x0, held.x0), b = std::min(x0 + w, held.x0 + held.w);
    if (b <= a)
        return;
    std::memcpy(row + std::ptrdiff_t(a - x0) * per,
                held.values + (std::size_t(y - held.y0) * held.w + (a - held.x0)) * per,
                sizeof(float) * std::size_t(b - a) * per);
    c0 = a;
    c1 = b;
}

// Not 0 when a value of v[0..count) is not a finite number (all exponent
// bits set): integer steps only, so that the loop runs wide.
std::uint32_t notFiniteBits(const float* v, std::size_t count)
{
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, v + k, sizeof bits);
        any |= (bits & 0x7f800000u) + 0x00800000u;
    }
    return any & 0x80000000u;
}

// The least and largest sx and sy of n positions (sx, sy pairs) folded into
// lo and hi; false when one is not a finite number.
bool rowBounds(const float* p, int n, float lo[2], float hi[2])
{
    if (notFiniteBits(p, std::size_t(n) * 2))
        return false;
    int i = 0;
#if defined(__SSE2__)
    // Finite values: the least and largest whatever the order.
    __m128 l = _mm_setr_ps(lo[0], lo[1], lo[0], lo[1]), h = _mm_setr_ps(hi[0], hi[1], hi[0], hi[1]);
    for (; i + 2 <= n; i += 2) {
        const __m128 v = _mm_loadu_ps(p + 2 * i);
        l = _mm_min_ps(l, v);
        h = _mm_max_ps(h, v);
    }
    l = _mm_min_ps(l, _mm_movehl_ps(l, l));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, l);
    _mm_store_ps(b, h);
    lo[0] = a[0];
    lo[1] = a[1];
    hi[0] = b[0];
    hi[1] = b[1];
#endif
    for (; i < n; ++i)
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], p[2 * i + k]);
            hi[k] = std::max(hi[k], p[2 * i + k]);
        }
    return true;
}

// The row samples `from` made, into the rows of `to` (a window of the same
// view and input, just made): a sample depends only on its position, the
// input and the filter, so the fill that made them and the one growing the
// window share them.
void keepRowSamples(const SphericalToPerspectiveIop::SourceWindow& from, SphericalToPerspectiveIop::SourceWindow& to)
{
    const int a = std::max(from.mapped->y0, to.mapped->y0);
    const int b = std::min(from.mapped->y0 + from.mapped->h, to.mapped->y0 + to.mapped->h);
    for (int y = a; y < b; ++y) {
        const auto& old = from.rows[y - from.mapped->y0];
        if (old.state.load(std::memory_order_acquire) != 2)
            continue;
        // The columns both windows map (the new one may stop short of the old).
        const int ka = std::max(old.a, to.mapped->x0), kb = std::min(old.b, to.mapped->x0 + to.mapped->w);
        if (kb <= ka)
            continue;
        auto& kept = to.rows[y - to.mapped->y0];
        kept.a = ka;
        kept.b = kb;
        kept.type = old.type;
        kept.support = old.support;
        kept.values = to.samplesOf(y, ka);
        std::memcpy(kept.values, old.values + std::ptrdiff_t(ka - old.a) * 3, sizeof(float) * std::size_t(kb - ka) * 3);
        kept.state.store(2, std::memory_order_relaxed);
    }
}

} // namespace

std::shared_ptr<const SphericalToPerspectiveIop::SourceWindow>
SphericalToPerspectiveIop::sourceWindow(Norv::Image::Iop* in, bool whole, int* padded)
{
    std::lock_guard<std::mutex> lock(windowMutex_);
    if (!in->valid())
        in->validate(true);
    const std::uint64_t inputHash = in->hash().value();
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    const bool boxed = paddedBox(x0, y0, x1, y1);
    if (padded) {
        const int box[4] = {x0, y0, x1, y1};
        std::copy(box, box + 4, padded);
    }
    if (!windowStale_ &&
        (!window_ || (window_->inputHash == inputHash && (!whole || !boxed || window_->mapped->holds(x0, y0, x1, y1)))))
        return window_;
    windowStale_ = false;
    // The last window's positions and pixels serve again where they are the same.
    std::shared_ptr<const SourceWindow> last = std::move(window_);
    window_.reset();
    const Norv::Image::Box& b = in->info();
    const float W = static_cast<float>(b.r() - b.x()), H = static_cast<float>(b.t() - b.y());
    if (!blackOutside || W <= 0 || H <= 0 || filter.support() > 2.0f || !boxed)
        return window_;
    // The pixels the engine samples: the padded extent inside the view's box,
    // cut to what was requested (the engine asks for the rest when it needs it).
    int rx0 = x0, ry0 = y0, rx1 = x1, ry1 = y1;
    const Norv::Image::Box& asked = requestedBox();
    if (!whole && !asked.is_empty()) {
        rx0 = std::max(x0, asked.x());
        ry0 = std::max(y0, asked.y());
        rx1 = std::min(x1, asked.r() - 1);
        ry1 = std::min(y1, asked.t() - 1);
        if (rx1 < rx0 || ry1 < ry0) {
            rx0 = x0;
            ry0 = y0;
            rx1 = x1;
            ry1 = y1;
        }
    }
    const float distance = viewDistance();
    const Norv::Image::ChannelSet channels = in->info().channels();
    // The host's hash names the input's pixels.
    const auto sameInput = [&](const SourceWindow& o) {
        bool same = o.inputHash == inputHash && o.box == b && o.channelCount == int(channels.size());
        int k = 0;
        for (Norv::Image::Channel c : channels)
            same = same && o.channels[k++] == c;
        return same;
    };
    std::shared_ptr<const WindowPositions> mapped;
    const bool sameView = last && last->mapped->sameView(W, H, viewingDirection, distance);
    if (sameView && last->mapped->holds(rx0, ry0, rx1, ry1)) {
        mapped = last->mapped;
        if (sameInput(*last)) {
            window_ = last;
            return window_;
        }
    }
    // The positions of the same view kept: a larger box computes only its new pixels.
    std::shared_ptr<const WindowPositions> kept = sameView && !mapped ? last->mapped : nullptr;
    // The input pixels of the same frame kept where the new window overlaps
    // them (another view of it); what cannot serve goes before the new window
    // is read, and a large window too, so that two are never held at once.
    std::shared_ptr<const SourceWindow> before =
        last && sameInput(*last) && last->pixelCount <= kMostKeptValues ? last : nullptr;
    last.reset();
    if (!mapped) {
        auto made = std::make_shared<WindowPositions>();
        WindowPositions& m = *made;
        m.W = W;
        m.H = H;
        m.direction[0] = viewingDirection[0];
        m.direction[1] = viewingDirection[1];
        m.distance = distance;
        if (kept) {
            // The box holding both, within the padded extent.
            rx0 = std::max(x0, std::min(rx0, kept->x0));
            ry0 = std::max(y0, std::min(ry0, kept->y0));
            rx1 = std::min(x1, std::max(rx1, kept->x0 + kept->w - 1));
            ry1 = std::min(y1, std::max(ry1, kept->y0 + kept->h - 1));
        }
        m.x0 = rx0;
        m.y0 = ry0;
        m.w = rx1 - rx0 + 1;
        m.h = ry1 - ry0 + 1;
        m.positions.reset(new float[std::size_t(m.w) * m.h * 2]);
        const ViewMapping map(W, H, viewingDirection, distance);
        float lo[2] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
        float hi[2] = {-lo[0], -lo[1]};
        float* p = m.positions.get();
        for (int y = m.y0; y < m.y0 + m.h; ++y) {
            // The columns the kept positions hold are copied, the rest computed.
            int k0 = m.x0, k1 = m.x0;
            if (kept)
                copyHeld({kept->x0, kept->y0, kept->w, kept->h, kept->positions.get()}, 2, y, m.x0, m.w, p, k0, k1);
            map.row(m.x0, k0 - m.x0, y, p);
            map.row(k1, m.x0 + m.w - k1, y, p + 2 * std::ptrdiff_t(k1 - m.x0));
            // A position that is not a number reads the box's corner: the whole input then.
            if (!rowBounds(p, m.w, lo, hi))
                return window_;
            p += 2 * std::ptrdiff_t(m.w);
        }
        m.minX = lo[0];
        m.maxX = hi[0];
        m.minY = lo[1];
        m.maxY = hi[1];
        mapped = std::move(made);
        kept.reset();
    }
    auto made = std::make_shared<SourceWindow>();
    SourceWindow& w = *made;
    w.inputHash = inputHash;
    w.box = b;
    w.mapped = mapped;
    // Every tap lies within three pixels of its position, clamped into the box.
    const auto inside = [](float v, int lo, int hi) {
        return static_cast<int>(std::min(std::max(double(v), double(lo)), double(hi)));
    };
    w.wx0 = inside(std::floor(mapped->minX) - 4, b.x(), b.r() - 1);
    w.wy0 = inside(std::floor(mapped->minY) - 4, b.y(), b.t() - 1);
    w.ww = inside(std::ceil(mapped->maxX) + 4, b.x(), b.r() - 1) - w.wx0 + 1;
    w.wh = inside(std::ceil(mapped->maxY) + 4, b.y(), b.t() - 1) - w.wy0 + 1;
    for (Norv::Image::Channel c : channels)
        w.channels[w.channelCount++] = c;
    const int n = w.channelCount;
    if (before) {
        // The same frame's pixels held before are held on (a copy costs far
        // less than reading them again): the next view of this frame, about
        // where both were, then reads little. Samples clamp to the input's
        // box, not the window's, so a larger window gives the same values.
        const int ux0 = std::min(w.wx0, before->wx0), uy0 = std::min(w.wy0, before->wy0);
        const int ux1 = std::max(w.wx0 + w.ww, before->wx0 + before->ww);
        const int uy1 = std::max(w.wy0 + w.wh, before->wy0 + before->wh);
        const std::size_t own = std::size_t(w.ww) * w.wh, both = std::size_t(ux1 - ux0) * (uy1 - uy0);
        if (both <= kMostHeldGrowth * own && both * n <= kMostKeptValues) {
            w.wx0 = ux0;
            w.wy0 = uy0;
            w.ww = ux1 - ux0;
            w.wh = uy1 - uy0;
        }
    }
    w.pixelCount = std::size_t(w.ww) * w.wh * n;
    w.pixels.reset(new float[w.pixelCount]);
    if (n == 3) {
        w.rows.reset(new SourceWindow::RowSamples[std::size_t(mapped->h)]);
        w.samples.reset(new float[std::size_t(mapped->h) * mapped->w * 3]);
    }
    if (w.rows && before && sameView && before->rows)
        keepRowSamples(*before, w);
    Norv::Image::Row row(w.wx0, w.wx0 + w.ww);
    std::uint32_t notFinite = 0;
    // Columns a..e - 1 of row y from the input, looked at as they are copied.
    const auto read = [&](int y, int a, int e, float* dst) {
        if (e <= a)
            return;
        in->get(y, a, e, channels, row);
        if (n == 3) {
            // The usual colour window: each pixel's three values in one pass.
            const float *r = row[w.channels[0]], *g = row[w.channels[1]], *b = row[w.channels[2]];
            Norv::Image::interleaveRgb(r + a, g + a, b + a, e - a, dst + std::ptrdiff_t(a - w.wx0) * 3);
            notFinite |= notFiniteBits(r + a, std::size_t(e - a)) | notFiniteBits(g + a, std::size_t(e - a)) |
                         notFiniteBits(b + a, std::size_t(e - a));
            return;
        }
        for (int k = 0; k < n; ++k) {
            const float* src = row[w.channels[k]];
            for (int i = a; i < e; ++i)
                dst[std::ptrdiff_t(i - w.wx0) * n + k] = src[i];
            notFinite |= notFiniteBits(src + a, std::size_t(e - a));
        }
    };
    // Values copied from a window of finite values are finite: only those read are looked at.
    const bool heldFinite = before && before->finite;
    for (int y = w.wy0; y < w.wy0 + w.wh; ++y) {
        float* dst = w.pixels.get() + std::size_t(y - w.wy0) * w.ww * n;
        int c0 = w.wx0, c1 = w.wx0;
        if (before)
            copyHeld({before->wx0, before->wy0, before->ww, before->wh, before->pixels.get()}, n, y, w.wx0, w.ww, dst,
                     c0, c1);
        read(y, w.wx0, c0, dst);
        read(y, c1, w.wx0 + w.ww, dst);
        if (!heldFinite && c1 > c0)
            notFinite |= notFiniteBits(dst + std::ptrdiff_t(c0 - w.wx0) * n, std::size_t(c1 - c0) * n);
    }
    w.finite = notFinite == 0;
    window_ = made;
    return window_;
}

void SphericalToPerspectiveIop::_request(int x, int y, int r, int t, Norv::Image::ChannelSet channels, int count)
{
    {
        // A box the window's positions do not hold is read anew (they grow to hold it).
        std::lock_guard<std::mutex> lock(windowMutex_);
        if (window_ && !window_->mapped->holds(x, y, r - 1, t - 1))
            windowStale_ = true;
    }
    in_channels(0, channels);
    if (Norv::Image::Iop* in = iop(0))
        in->request(in->info().x(), in->info().y(), in->info().r(), in->info().t(), channels, count * 2);
}

namespace {

// The window's sampler for the filter type, three channels or any.
inline void sampleWindow(const SphericalToPerspectiveIop::SourceWindow& window, bool rgb, int type, float sx, float sy,
                         float support, float* value)
{
    using F = Norv::Image::Filter;
    if (rgb) {
        if (type == F::Cubic)
            window.sample<3, F::Cubic>(sx, sy, support, value);
        else if (type == F::Linear)
            window.sample<3, F::Linear>(sx, sy, support, value);
        else
            window.sample<3, F::Impulse>(sx, sy, support, value);
    } else if (type == F::Cubic) {
        window.sample<0, F::Cubic>(sx, sy, support, value);
    } else if (type == F::Linear) {
        window.sample<0, F::Linear>(sx, sy, support, value);
    } else {
        window.sample<0, F::Impulse>(sx, sy, support, value);
    }
}

} // namespace

void SphericalToPerspectiveIop::engine(int y, int x, int r, Norv::Image::ChannelSet channels, Norv::Image::Row& row)
{
    const float pad = viewingPadding;
    Norv::Image::Iop* in = iop(0);
    if (!in || (blackOutside && (y < viewingExtent[1] - pad || y > viewingExtent[3] + pad))) {
        row.erase(channels);
        return;
    }
    const float W = static_cast<float>(in->info().r() - in->info().x());
    const float H = static_cast<float>(in->info().t() - in->info().y());
    if (W <= 0 || H <= 0) {
        row.erase(channels);
        return;
    }
    // A pixel of the padded extent outside the window (one that was not
    // requested) makes the window grow to the whole extent.
    int padded[4] = {0, 0, -1, -1};
    std::shared_ptr<const SourceWindow> window = sourceWindow(in, false, padded);
    if (window) {
        const int x0 = padded[0], y0 = padded[1], x1 = padded[2], y1 = padded[3];
        if (x0 <= x1 && y >= y0 && y <= y1 && std::max(x, x0) <= std::min(r - 1, x1) &&
            !window->mapped->holds(std::max(x, x0), y, std::min(r - 1, x1), y))
            window = sourceWindow(in, true);
    }
    const float distance = viewDistance();
    const float reach = filter.type() == Norv::Image::Filter::Impulse ? 0.5f : filter.support() + 1.0f;
    Norv::Image::InterestRatchet ratchet;
    // Made for the first pixel read from the input itself (a pixel's every
    // channel is a few kilobytes to clear), then kept for the row's others.
    std::unique_ptr<Norv::Image::Pixel> made1;
    const auto inputPixel = [&]() -> Norv::Image::Pixel& {
        if (!made1) {
            made1 = std::make_unique<Norv::Image::Pixel>();
            made1->interestRatchet = &ratchet;
            made1->channels = channels;
        }
        return *made1;
    };
    // The channels and their rows once, not per pixel; from[k] is the
    // window's channel of output channel k, -1 for one the input lacks.
    Norv::Image::Channel chans[Norv::Image::Chan_Max + 1];
    float* outs[Norv::Image::Chan_Max + 1];
    int from[Norv::Image::Chan_Max + 1];
    int nc = 0;
    const auto take = [&](Norv::Image::Channel c) {
        chans[nc] = c;
        from[nc] = -1;
        if (window)
            for (int k = 0; k < window->channelCount; ++k)
                if (window->channels[k] == c)
                    from[nc] = k;
        outs[nc++] = row.writable(c);
    };
    // The usual colour row without a walk over the set's words.
    static const Norv::Image::ChannelSet rgb{Norv::Image::Chan_Red, Norv::Image::Chan_Green, Norv::Image::Chan_Blue};
    if (channels == rgb) {
        take(Norv::Image::Chan_Red);
        take(Norv::Image::Chan_Green);
        take(Norv::Image::Chan_Blue);
    } else {
        for (Norv::Image::Channel c : channels)
            take(c);
    }
    const int type = filter.type();
    const float support = filter.support();
    const int windowChannels = window ? window->channelCount : 0;
    // The columns of this row whose positions the window holds.
    int wa = r, wb = r;
    const float* positions = nullptr;
    if (window && window->holds(window->mapped->x0, y)) {
        wa = std::max(x, window->mapped->x0);
        wb = std::min(r, window->mapped->x0 + window->mapped->w);
        positions = window->positionOf(window->mapped->x0, y);
    }
    // Made only for a pixel the window does not hold.
    std::unique_ptr<ViewMapping> map;
    float value[Norv::Image::Chan_Max + 1];
#if defined(__x86_64__)
    const bool four = positions && windowChannels == 3 && type == Norv::Image::Filter::Cubic && wideSampling();
    const bool eight = four && widestSampling();
    const bool same = nc == 3 && from[0] == 0 && from[1] == 1 && from[2] == 2;
#endif
    // This row's samples as an earlier fill made them, or made here for the next.
    // Columns ka..kb - 1 are copied from them (none when ka = kb).
    SourceWindow::RowSamples* made = nullptr;
    const float* cached = nullptr;
    int ca = 0;
    const int sa = std::max(x, wa), sb = std::min(r, wb);
    int ka = sb, kb = sb;
    const bool inside = !blackOutside || (!(sa < viewingExtent[0] - pad) && !(sb - 1 > viewingExtent[2] + pad));
    if (positions && window->rows && sa < sb) {
        SourceWindow::RowSamples& rs = window->rows[y - window->mapped->y0];
        const int state = rs.state.load(std::memory_order_acquire);
        if (state == 2 && rs.type == type && rs.support == support && std::max(sa, rs.a) < std::min(sb, rs.b)) {
            // Those of the columns kept serve; the rest are sampled.
            cached = rs.values;
            ca = rs.a;
            ka = std::max(sa, rs.a);
            kb = std::min(sb, rs.b);
        } else if (state == 0 && inside && nc == 3 && from[0] == 0 && from[1] == 1 && from[2] == 2) {
            int none = 0;
            if (rs.state.compare_exchange_strong(none, 1, std::memory_order_acq_rel))
                made = &rs;
        }
    }
    // One pixel of any kind.
    const auto one = [&](int i) {
        if (blackOutside && (i < viewingExtent[0] - pad || i > viewingExtent[2] + pad)) {
            for (int k = 0; k < nc; ++k)
                outs[k][i] = 0.0f;
            return;
        }
        if (i >= wa && i < wb) {
            const float* p = positions + 2 * std::ptrdiff_t(i - window->mapped->x0);
            // Taps past an edge of the image come from across the seam or the pole.
            if (!(p[0] - reach < 0 || p[0] + reach > W || p[1] - reach < 0 || p[1] + reach > H)) {
                sampleWindow(*window, windowChannels == 3, type, p[0], p[1], support, value);
                for (int k = 0; k < nc; ++k)
                    outs[k][i] = from[k] >= 0 ? value[from[k]] : 0.0f;
                return;
            }
            Norv::Image::Pixel& pixel = inputPixel();
            for (int k = 0; k < nc; ++k)
                pixel[chans[k]] = 0.0f;
            sampleOnSphere(*in, p[0], p[1], filter, pixel);
        } else {
            if (!map)
                map = std::make_unique<ViewMapping>(W, H, viewingDirection, distance);
            float sx, sy;
            map->at(i, y, sx, sy);
            sampleOnSphere(*in, sx, sy, filter, inputPixel());
        }
        const Norv::Image::Pixel& pixel = *made1;
        for (int k = 0; k < nc; ++k)
            outs[k][i] = pixel[chans[k]];
    };
    // Columns i..e - 1 of the window's, four at a time where they can be.
    const auto run = [&](const int start, int e) {
        for (int i = start; i < e;) {
#if defined(__x86_64__)
            // The last pixels of the run are sampled with those before them.
            // The samples go straight into the row where its channels are
            // the window's, in order, and no pixel before i is among them.
            if (eight && e - start >= 8) {
                const int at = std::max(start, std::min(i, e - 8));
                float got[24];
                const bool straight = same && at == i;
                float* const to[3] = {straight ? outs[0] + at : got, straight ? outs[1] + at : got + 8,
                                      straight ? outs[2] + at : got + 16};
                if (cubicRgbEight(*window, positions + 2 * std::ptrdiff_t(at - window->mapped->x0), W, H, reach, to)) {
                    if (!straight)
                        for (int k = 0; k < nc; ++k)
                            for (int l = i - at; l < 8; ++l)
                                outs[k][at + l] = from[k] >= 0 ? got[from[k] * 8 + l] : 0.0f;
                    i = at + 8;
                    continue;
                }
            }
            const int at = std::max(start, std::min(i, e - 4));
            float got[12];
            const bool straight = same && at == i;
            float* const to[3] = {straight ? outs[0] + at : got, straight ? outs[1] + at : got + 4,
                                  straight ? outs[2] + at : got + 8};
            if (four && at + 4 <= e &&
                cubicRgbFour(*window, positions + 2 * std::ptrdiff_t(at - window->mapped->x0), W, H, reach, to)) {
                if (!straight)
                    for (int k = 0; k < nc; ++k)
                        for (int l = i - at; l < 4; ++l)
                            outs[k][at + l] = from[k] >= 0 ? got[from[k] * 4 + l] : 0.0f;
                i = at + 4;
                continue;
            }
#endif
            one(i++);
        }
    };
    int i = x;
    if (sa < sb && inside) {
        // The window's columns, all inside the padded extent: copied from
        // the samples kept, or four at a time.
        for (; i < sa; ++i)
            one(i);
        run(sa, ka);
        // No kept samples (ka = kb): cached is null, and no offset is formed from it.
        if (ka < kb && nc == 3 && from[0] == 0 && from[1] == 1 && from[2] == 2) {
            // The usual case, one pass with no test a value.
            const float* __restrict src = cached + std::ptrdiff_t(ka - ca) * 3;
            float* __restrict r0 = outs[0] + ka;
            float* __restrict r1 = outs[1] + ka;
            float* __restrict r2 = outs[2] + ka;
            for (int j = 0; j < kb - ka; ++j) {
                r0[j] = src[3 * j];
                r1[j] = src[3 * j + 1];
                r2[j] = src[3 * j + 2];
            }
        } else {
            for (int k = 0; k < nc; ++k)
                for (int j = ka; j < kb; ++j)
                    outs[k][j] = from[k] >= 0 ? cached[std::ptrdiff_t(j - ca) * 3 + from[k]] : 0.0f;
        }
        run(kb, sb);
        i = sb;
    }
    for (; i < r; ++i)
        one(i);
    if (made) {
        made->a = sa;
        made->b = sb;
        made->type = type;
        made->support = support;
        made->values = window->samplesOf(y, sa);
        Norv::Image::interleaveRgb(outs[0] + sa, outs[1] + sa, outs[2] + sa, sb - sa, made->values);
        made->state.store(2, std::memory_order_release);
    }
}

Norv::Image::Op* buildSphericalToPerspective(Norv::Image::Node* node) { return new SphericalToPerspectiveIop(node); }

void pixelToLatLong(Norv::Image::Op* op, double x, double y, double& longitude, double& latitude)
{
    longitude = 0;
    latitude = 0;
    auto* first = dynamic_cast<Norv::Image::Iop*>(firstOperatorOf(op));
    Norv::Image::Iop* in = first ? first->iop(0) : nullptr;
    if (!in)
        return;
    if (!in->valid())
        in->validate(true);
    const Norv::Image::Format& F = in->format();
    const double w = F.r() - F.x(), h = F.t() - F.y();
    if (w == 0 || h == 0)
        return;
    longitude = std::fmod((x - F.x()) / w * 360.0 + 360.0, 360.0);
    latitude = (y - F.y()) / h * 180.0 - 90.0;
}

void latLongFromViewOffset(Norv::Image::Iop* iop, double px, double py, float cx, float cy, float distance, float& x,
                           float& y)
{
    x = 0;
    y = 0;
    if (!iop)
        return;
    const float W = static_cast<float>(iop->info().r() - iop->info().x());
    const float H = static_cast<float>(iop->info().t() - iop->info().y());
    if (W <= 0 || H <= 0)
        return;
    const float s = kTwoPiF / W;
    const ViewRotation R(cx * s, viewPitch(cy, H));
    float v[3];
    R.apply(static_cast<float>((px - cx) * s), static_cast<float>((py - cy) * s), distance, v);
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len == 0)
        return;
    x = static_cast<float>(
        std::fmod(std::atan2(static_cast<double>(v[0]), static_cast<double>(v[2])) + Base::kTwoPi, Base::kTwoPi) * W /
        Base::kTwoPi);
    y = (std::asin(v[1] / len) + kHalfPiF) * H / kPiF - 0.5f;
}

TrackViewGeometry::TrackViewGeometry(Norv::Image::Iop* iop, double cx, double cy, double distance)
    : cx_(cx), cy_(cy), distance_(distance)
{
    if (iop) {
        width_ = iop->info().r() - iop->info().x();
        height_ = iop->info().t() - iop->info().y();
    }
    if (width_ <= 0 || height_ <= 0)
        return;
    const double yaw = cx * (2 * Base::kPi / width_), pitch = (cy + 0.5) * Base::kPi / height_ - Base::kPi / 2;
    const double a = std::cos(yaw), b = std::sin(yaw), c = std::cos(-pitch), d = std::sin(-pitch);
    const double m[3][3] = {{a, b * d, b * c}, {0, c, -d}, {-b, a * d, a * c}};
    std::copy(&m[0][0], &m[0][0] + 9, &rotation_[0][0]);
}

bool TrackViewGeometry::toFrame(double px, double py, double& x, double& y) const
{
    if (width_ <= 0 || height_ <= 0)
        return false;
    if (plain()) {
        x = px + 0.5 - std::floor((px + 0.5) / width_) * width_;
        y = py + 0.5;
        return std::isfinite(x) && std::isfinite(y);
    }
    const double s = 2 * Base::kPi / width_;
    const double n[3] = {(px - cx_) * s, (py - cy_) * s, distance_};
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = rotation_[i][0] * n[0] + rotation_[i][1] * n[1] + rotation_[i][2] * n[2];
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 0))
        return false;
    double lon = std::atan2(v[0], v[2]);
    if (lon < 0)
        lon += 2 * Base::kPi;
    x = lon / s + 0.5;
    if (x >= width_)
        x -= width_;
    y = (std::asin(std::max(-1.0, std::min(1.0, v[1] / len))) + Base::kPi / 2) * height_ / Base::kPi;
    return std::isfinite(x) && std::isfinite(y);
}

bool TrackViewGeometry::toView(double x, double y, double& px, double& py) const
{
    if (width_ <= 0 || height_ <= 0 || distance_ == 0)
        return false;
    if (plain()) {
        px = x - 0.5;
        py = y - 0.5;
        return std::isfinite(px) && std::isfinite(py);
    }
    const double s = 2 * Base::kPi / width_;
    const double lon = (x - 0.5) * s, lat = y * Base::kPi / height_ - Base::kPi / 2;
    const double d[3] = {std::sin(lon) * std::cos(lat), std::sin(lat), std::cos(lon) * std::cos(lat)};
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = rotation_[0][i] * d[0] + rotation_[1][i] * d[1] + rotation_[2][i] * d[2];
    // The point must lie in front of the view plane, as the view shows it.
    if (!(v[2] * distance_ > 0))
        return false;
    px = cx_ + distance_ * v[0] / v[2] / s;
    py = cy_ + distance_ * v[1] / v[2] / s;
    return std::isfinite(px) && std::isfinite(py);
}

float fieldOfViewForBox(Norv::Image::Iop* iop, float cx, float cy, float x0, float y0, float x1, float y1)
{
    if (!iop)
        return 1.0f;
    const float W = static_cast<float>(iop->info().r() - iop->info().x());
    const float H = static_cast<float>(iop->info().t() - iop->info().y());
    if (W <= 0 || H <= 0)
        return 1.0f;
    const double m = largestHalfAngle<double>(cx, cy, x0, y0, x1, y1, W, H);
    if (m <= 0)
        return 1.0f;
    return static_cast<float>(2.0 * m / std::tan(2.0 * m));
}

float directionToLatLong(float x, float y, float z, float& longitude, float& latitude)
{
    const float n = std::sqrt(x * x + y * y + z * z);
    if (n != 0) {
        x /= n;
        y /= n;
        z /= n;
    }
    latitude = std::asin(y);
    longitude = std::atan2(x, -z);
    return longitude;
}

} // namespace Research
} // namespace Quennel
