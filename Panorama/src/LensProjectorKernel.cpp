// The lens projector kernel: for every pixel of a target grid, the
// normalised position in the source image that sees the same ray.

#include "LensProjectorMath.h"
#include "PluginBase/qirKernelRegistration.h"
#include "ProjectionPrograms.h"
#include "Qir/CpuKernel.h"

namespace Qir {
namespace ImageProjection {
namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Gran;

// Works pixel by pixel in a chain: coordinate to target pixel, target pixel to ray, ray to source
// position, source position to normalised output. A pixel that fails at any step gets the invalid
// value in both channels. The setup is derived once per launch, and run then picks the row
// function made for the two projection types.
struct LensProjector {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        Lens::SideParams source;
        Lens::SideParams target = Lens::SideParams::targetDefaults();
        Lens::SharedParams shared;
        // Derived.
        Lens::LensSetup setup;
        // Width and height of the coordinate image less one, used to turn normalised coordinates
        // into pixel positions.
        float coordinateExtentX = 1.f, coordinateExtentY = 1.f;
    };

// Lists one side's parameters with the names the launcher uses, so source and target cannot drift
// apart. A field added to a side needs an entry here and one in setSide.
#define QN_LENS_SIDE_PARAMS(side, names)                                                                               \
    QIR_PARAM_NAMED(P, side.focal, names.focal), QIR_PARAM_NAMED(P, side.sensor, names.sensor),                        \
        QIR_PARAM_NAMED(P, side.shift, names.shift), QIR_PARAM_NAMED(P, side.k, names.distortion),                     \
        QIR_PARAM_NAMED(P, side.position, names.position), QIR_PARAM_NAMED(P, side.rotation, names.rotation),          \
        QIR_PARAM_NAMED(P, side.type, names.type), QIR_PARAM_NAMED(P, side.fisheyeModel, names.fisheyeModel),          \
        QIR_PARAM_NAMED(P, side.cubeLayout, names.cubeLayout), QIR_PARAM_NAMED(P, side.undistort, names.undistort),    \
        QIR_PARAM_NAMED(P, side.size, names.size)

    static constexpr Cpu::ParamDecl params[] = {
        QN_LENS_SIDE_PARAMS(source, Params::kSource),
        QN_LENS_SIDE_PARAMS(target, Params::kTarget),
        QIR_PARAM_NAMED(P, shared.sphereRotation, Params::kSphereRotation),
        QIR_PARAM_NAMED(P, shared.depths, Params::kDepths),
        QIR_PARAM_NAMED(P, shared.zoneEdges, Params::kZoneEdges),
        QIR_PARAM_NAMED(P, shared.zoneFalloffs, Params::kZoneFalloffs),
        QIR_PARAM_NAMED(P, shared.invert, Params::kInvert),
        QIR_PARAM_NAMED(P, shared.direction, Params::kDirection),
    };
#undef QN_LENS_SIDE_PARAMS

    // Runs before the rows and fills the derived fields. The extents come from the whole
    // coordinate image, not from the region being computed, so a part of the grid gets the same
    // values as it would in a full run.
    static void setup(P& p, const Bound& b)
    {
        p.setup = Lens::makeSetup(p.source, p.target, p.shared);
        p.coordinateExtentX = static_cast<float>(b.box(0).width() - 1);
        p.coordinateExtentY = static_cast<float>(b.box(0).height() - 1);
    }

    // A row in three passes: unproject every pixel, project every point,
    // finish (distortion, normalisation). The middle pass has no branches
    // for the lat-long and rectilinear sources and vectorises.
    template <int TargetType, int SourceType> static void rows(const P& p, const Bound& b, const Band& band)
    {
        // A local copy, so that the compiler sees the row buffers cannot alias it.
        const Lens::LensSetup s = p.setup;
        const Cpu::View<float> c = b.view(0), o = b.out();
        const int n = band.x1 - band.x0;
        // One scratch block is cut into six runs of n floats: three for the ray, two for the
        // source position and one for validity. With n = 100 the validity run starts at float 500.
        float* __restrict wx = Cpu::scratch(static_cast<std::size_t>(6 * n), 2);
        float* __restrict wy = wx + n;
        float* __restrict wz = wy + n;
        float* __restrict qx = wz + n;
        float* __restrict qy = qx + n;
        float* __restrict ok = qy + n; // 1 while the pixel's ray is valid, else 0
        for (int y = band.y0; y < band.y1; ++y) {
            // Row pointers are indexed by absolute x, so adding the band's start lets the loops
            // count from 0.
            const float* cx = c.row(y, 0) + band.x0;
            const float* cy = c.row(y, 1) + band.x0;
            for (int i = 0; i < n; ++i) {
                // Maps 0 and 1 to the centres of the first and last pixel: for an image 1920 wide
                // the extent is 1919, so 0 gives 0.5 and 1 gives 1919.5.
                float px = cx[i] * p.coordinateExtentX + 0.5f, py = cy[i] * p.coordinateExtentY + 0.5f;
                // The target's distortion is applied to the pixel position, so it has to happen
                // before the ray is formed.
                if (s.dst.distort)
                    Lens::distortionStep(s.dst, px, py);
                Lens::V3 X{0.f, 0.f, -1.f};
                // A failed pixel is only marked here; the pass carries on, and the mark is read in
                // the last pass.
                ok[i] = Lens::unproject<TargetType>(s, px, py, X) ? 1.f : 0.f;
                if (s.rotateSphere)
                    X = s.Q * X;
                wx[i] = X.x;
                wy[i] = X.y;
                wz[i] = X.z;
            }
            for (int i = 0; i < n; ++i) {
                float u = 0.f, v = 0.f;
                const bool seen = Lens::project<SourceType>(s, Lens::V3{wx[i], wy[i], wz[i]}, u, v);
                qx[i] = u;
                qy[i] = v;
                // Both steps must succeed: a pixel that failed to unproject stays 0 even if the
                // projection reports a hit.
                ok[i] = seen ? ok[i] : 0.f;
            }
            // Writing starts only after the whole row has been read into scratch. This is what
            // allows input and output to be the same image.
            float* ox = o.row(y, 0) + band.x0;
            float* oy = o.row(y, 1) + band.x0;
            for (int i = 0; i < n; ++i) {
                float mx = Lens::kInvalid, my = Lens::kInvalid;
                // finishPixel is skipped for a pixel already marked. If it fails itself, both
                // channels are reset, so no half-written position gets out.
                if (ok[i] == 0.f || !Lens::finishPixel(s, qx[i], qy[i], mx, my))
                    mx = my = Lens::kInvalid;
                ox[i] = mx;
                oy[i] = my;
            }
        }
    }

    // Marks the band as unseen in both channels, for projection types that have no row function.
    static void invalidRows(const Bound& b, const Band& band)
    {
        const Cpu::View<float> o = b.out();
        for (int y = band.y0; y < band.y1; ++y)
            for (int c = 0; c < 2; ++c) {
                float* r = o.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    r[x] = Lens::kInvalid;
            }
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        using Rows = void (*)(const P&, const Bound&, const Band&);
        // The first index is the target type and the second the source type, matching the template
        // arguments: target 1 with source 2 runs rows<1, 2>. Choosing once per band keeps the type
        // tests out of the pixel loops.
        static constexpr Rows kTable[4][4] = {
            {rows<0, 0>, rows<0, 1>, rows<0, 2>, rows<0, 3>},
            {rows<1, 0>, rows<1, 1>, rows<1, 2>, rows<1, 3>},
            {rows<2, 0>, rows<2, 1>, rows<2, 2>, rows<2, 3>},
            {rows<3, 0>, rows<3, 1>, rows<3, 2>, rows<3, 3>},
        };
        const int t = p.setup.dst.type, s = p.setup.src.type;
        // The types arrive as plain integers, so they are checked before they index the table. A
        // new type needs a wider table and a new limit here.
        if (t < 0 || t > 3 || s < 0 || s > 3)
            invalidRows(b, band);
        else
            kTable[t][s](p, b, band);
    }
};

} // namespace

// Only the first twelve digits are fixed by the kernel's users.
QN_KERNEL(LensProjector, Programs::kLensProjector, 9070,
          "d9d9b496fab9ee6af93c2e3dd7a1a2e9ecc71b2d25d2803e1ebdf4b3b9e8a0d4", Cpu::Combos::of({{"2f", "2f"}}));

} // namespace ImageProjection
} // namespace Qir
