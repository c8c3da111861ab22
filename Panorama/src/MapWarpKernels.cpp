// Kernels of the map warps, the conversions between displacement fields and
// normalised maps, and the lat-long rotation, with their registrars.

#include <cmath>

#include "FastAtan.h"
#include "MapSampling.h"
#include "PluginBase/qirKernelRegistration.h"
#include "ProjectionPrograms.h"
#include "Qir/CpuKernel.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageProjection {
namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;

// Images: source (N channels, read anywhere), map (2 channels, read at the
// pixel), destination (N channels). Positions whose truncation falls
// outside the source's box write 0.
template <int Filter> struct MapWarp {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t width = 4096;
        std::int32_t height = 2048;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, width, Params::kSourceWidth),
                                                QIR_PARAM_NAMED(P, height, Params::kSourceHeight)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Sampling::View src = b.view(0), map = b.view(1), dst = b.out();
        const int n = dst.n < src.n ? dst.n : src.n;
        const float ex = Sampling::extent(static_cast<float>(p.width));
        const float ey = Sampling::extent(static_cast<float>(p.height));
        const Sampling::TruncationWindow inX(src.x0, src.x1), inY(src.y0, src.y1);
        // Positions and their inside test for a row first (vectorised), then
        // the samples.
        const int count = band.x1 - band.x0;
        float* __restrict sx = Cpu::scratch(static_cast<std::size_t>(3 * count), 2);
        float* __restrict sy = sx + count;
        float* __restrict inside = sy + count;
        float px[4];
        for (int y = band.y0; y < band.y1; ++y) {
            const float* mx = map.row(y, 0) + band.x0;
            const float* my = map.row(y, 1) + band.x0;
            for (int i = 0; i < count; ++i) {
                sx[i] = mx[i] * ex;
                sy[i] = my[i] * ey;
                inside[i] = inX.contains(sx[i]) && inY.contains(sy[i]) ? 1.f : 0.f;
            }
            float* out[4] = {};
            for (int c = 0; c < dst.n; ++c)
                out[c] = dst.row(y, c) + band.x0;
            for (int i = 0; i < count; ++i) {
                int c = 0;
                if (inside[i] != 0.f) {
                    if constexpr (Filter == 0)
                        Sampling::bilinear(src, sx[i], sy[i], n, px);
                    else if constexpr (Filter == 1)
                        Sampling::bicubic(src, sx[i], sy[i], n, px);
                    else
                        Sampling::windowedSinc(src, sx[i], sy[i], n, px);
                    for (; c < n; ++c)
                        out[c][i] = px[c];
                }
                for (; c < dst.n; ++c)
                    out[c][i] = 0.f;
            }
        }
    }
};

// M = ((x + D.x) / (W - 1), (y + D.y) / (H - 1)), (W, H) the size of D.
struct DisplacementToMap {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float scaleX = 1.f, scaleY = 1.f; // derived
    };
    static void setup(P& p, const Bound& b)
    {
        p.scaleX = 1.f / Sampling::extent(static_cast<float>(b.box(0).width()));
        p.scaleY = 1.f / Sampling::extent(static_cast<float>(b.box(0).height()));
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Sampling::View d = b.view(0), m = b.out();
        for (int c = band.c0; c < band.c1 && c < 2; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float* in = d.row(y, c);
                float* o = m.row(y, c);
                if (c == 0) {
                    for (int x = band.x0; x < band.x1; ++x)
                        o[x] = (static_cast<float>(x) + in[x]) * p.scaleX;
                } else {
                    const float fy = static_cast<float>(y);
                    for (int x = band.x0; x < band.x1; ++x)
                        o[x] = (fy + in[x]) * p.scaleY;
                }
            }
    }
};

// D = (M.x (W - 1) - x, M.y (H - 1) - y), (W, H) the size of D.
struct MapToDisplacement {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float extentX = 1.f, extentY = 1.f; // derived
    };
    static void setup(P& p, const Bound& b)
    {
        p.extentX = Sampling::extent(static_cast<float>(b.box(1).width()));
        p.extentY = Sampling::extent(static_cast<float>(b.box(1).height()));
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Sampling::View m = b.view(0), d = b.out();
        for (int c = band.c0; c < band.c1 && c < 2; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float* in = m.row(y, c);
                float* o = d.row(y, c);
                if (c == 0) {
                    for (int x = band.x0; x < band.x1; ++x)
                        o[x] = in[x] * p.extentX - static_cast<float>(x);
                } else {
                    const float fy = static_cast<float>(y);
                    for (int x = band.x0; x < band.x1; ++x)
                        o[x] = in[x] * p.extentY - fy;
                }
            }
    }
};

// A lat-long image turned by a quaternion; every read clamps to the edges.
struct LatLongRotation {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float quaternion[4] = {0.f, 0.f, 0.f, 1.f}; // x, y, z, w
        std::int32_t filter = 1;
        float inputSize[2] = {4096.f, 2048.f};
        float outputSize[2] = {4096.f, 2048.f};
        float m[3][3] = {}; // derived: transpose of the quaternion's rotation
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, quaternion, Params::kQuaternion), QIR_PARAM_NAMED(P, filter, Params::kFilterType),
        QIR_PARAM_NAMED(P, inputSize, Params::kInputSize), QIR_PARAM_NAMED(P, outputSize, Params::kOutputSize)};

    static void setup(P& p, const Bound&)
    {
        const float x = p.quaternion[0], y = p.quaternion[1], z = p.quaternion[2], w = p.quaternion[3];
        const float rows[3][3] = {{1.f - 2.f * (y * y + z * z), 2.f * (x * y + z * w), 2.f * (x * z - y * w)},
                                  {2.f * (x * y - z * w), 1.f - 2.f * (x * x + z * z), 2.f * (y * z + w * x)},
                                  {2.f * (x * z + y * w), 2.f * (y * z - w * x), 1.f - 2.f * (x * x + y * y)}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                p.m[r][c] = rows[r][c];
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        using Quennel::Base::kPiF;
        const Sampling::View src = b.view(0), dst = b.out();
        const int n = dst.n < src.n ? dst.n : src.n;
        const float wo = p.outputSize[0], ho = p.outputSize[1], wi = p.inputSize[0], hi = p.inputSize[1];
        // Longitudes depend on the column only: one sine and cosine per column.
        const int count = band.x1 - band.x0;
        float* sinL = Cpu::scratch(static_cast<std::size_t>(2 * count), 2);
        float* cosL = sinL + count;
        for (int i = 0; i < count; ++i) {
            const float lambda = (static_cast<float>(band.x0 + i) - (wo - 1.f) / 2.f) * 2.f * kPiF / wo;
            sinL[i] = std::sin(lambda);
            cosL[i] = std::cos(lambda);
        }
        // Sample positions of a row first (a loop without branches), then the
        // samples themselves.
        float* posX = Cpu::scratch(static_cast<std::size_t>(2 * count), 3);
        float* posY = posX + count;
        const float m00 = p.m[0][0], m01 = p.m[0][1], m02 = p.m[0][2], m10 = p.m[1][0], m11 = p.m[1][1],
                    m12 = p.m[1][2], m20 = p.m[2][0], m21 = p.m[2][1], m22 = p.m[2][2];
        const float sxScale = wi / (2.f * kPiF), sxOffset = (wi - 1.f) / 2.f;
        const float syScale = hi / kPiF, syOffset = (hi - 1.f) / 2.f;
        float px[4];
        for (int y = band.y0; y < band.y1; ++y) {
            const float phi = (static_cast<float>(y) - (ho - 1.f) / 2.f) * kPiF / ho;
            const float cp = std::cos(phi), sp = std::sin(phi);
            for (int i = 0; i < count; ++i) {
                const float rx = cp * sinL[i], ry = sp, rz = -cp * cosL[i];
                const float vx = m00 * rx + m01 * ry + m02 * rz;
                const float vy = m10 * rx + m11 * ry + m12 * rz;
                const float vz = m20 * rx + m21 * ry + m22 * rz;
                // asin(v.y) of the unit vector, as an arc tangent: no domain
                // trouble from rounding and better conditioned at the poles.
                posX[i] = Fast::atan2(vx, -vz) * sxScale + sxOffset;
                posY[i] = Fast::atan2(vy, std::sqrt(vx * vx + vz * vz)) * syScale + syOffset;
            }
            float* out[4] = {};
            for (int c = 0; c < dst.n; ++c)
                out[c] = dst.row(y, c);
            for (int i = 0; i < count; ++i) {
                Sampling::sample(p.filter, src, posX[i], posY[i], n, px);
                const int x = band.x0 + i;
                int c = 0;
                for (; c < n; ++c)
                    out[c][x] = px[c];
                for (; c < dst.n; ++c)
                    out[c][x] = 0.f;
            }
        }
    }
};

const Combos kWarpCombos = Combos::expand({"Nf", "2f", "Nf"});
const Combos kFieldCombos = Combos::of({{"2f", "2f"}});

} // namespace

// Only the first twelve digits of these identifiers are fixed by the users
// of the kernels; the remaining digits are this library's own.
// Registered after the image operations' kernels, in the order the
// projection users list them.
QN_KERNEL(MapWarp<0>, Programs::kWarpBilinear, 9010, "bfe72cfc2a7514dd24b88df1c2b49b602c602389c05efd5a4471c688725658c7",
          kWarpCombos);
QN_KERNEL(MapWarp<1>, Programs::kWarpBicubic, 9020, "4b72901bbb65b876000a74da8939eba38706f80df1cf66ece9deefd689d25c38",
          kWarpCombos);
QN_KERNEL(MapWarp<2>, Programs::kWarpSinc, 9030, "b714f399b6fb1de6d22dadf4a4cdefe61716e068b21b1c6c92e3a8ba60351d03",
          kWarpCombos);
QN_KERNEL(DisplacementToMap, Programs::kDisplacementToMap, 9040,
          "64f349d2c4a0dc23e1ed7d18a67499224aa3e04620513856d3ecf0e8d9a04ba3", kFieldCombos);
QN_KERNEL(MapToDisplacement, Programs::kMapToDisplacement, 9060,
          "1d378694c8e9b5a1baa7e80dd06680cee42fd4207dcc80257fc10c32bbf00482", kFieldCombos);
QN_KERNEL(LatLongRotation, Programs::kLatLongRotation, 9050,
          "20364195e07382c2743fc5127bc92f000e40f83ea298fa99b2daaa3e2258c411", Combos::same(2));

} // namespace ImageProjection
} // namespace Qir
