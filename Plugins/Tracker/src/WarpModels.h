// The five warp models as policies of the matcher framework: parameter
// count, the warp of one full-resolution point, the Jacobian at given
// parameters, composition and inverse at level 0, and their workers.
#pragma once

#include <Tracker/MatchTypes.h>
#include <Tracker/ParallelJob.h>
#include <Tracker/WarpWorkers.h>

#include <cmath>
#include <type_traits>
#include <vector>

namespace Norv {
namespace Image {

inline void centreOf(const void* warpData, double& cx, double& cy)
{
    const float* c = static_cast<const float*>(warpData);
    cx = c ? c[0] : 0.0;
    cy = c ? c[1] : 0.0;
}

// The cosine and sine of a turn. The matchers make the warp of one angle many
// times running (a grid search's positions, its inside checks), so each
// thread keeps the last angle's pair: the same values, computed once.
inline void turnOf(double angle, double& C, double& S)
{
    thread_local double last = 0.0, lastC = 1.0, lastS = 0.0;
    if (!(angle == last) || std::signbit(angle) != std::signbit(last)) {
        lastC = std::cos(angle);
        lastS = std::sin(angle);
        last = angle;
    }
    C = lastC;
    S = lastS;
}

struct TranslateWarp {
    static constexpr int kParams = 2;
    struct Warp {
        float p0, p1;
        Warp(const MatchVector& p, const void*) : p0(static_cast<float>(p[0])), p1(static_cast<float>(p[1])) {}
        void operator()(float X, float Y, float& x, float& y) const
        {
            x = X + p0;
            y = Y + p1;
        }
    };
    static void jacobian(const MatchVector&, const void*, double, double, double J[2][6])
    {
        J[0][0] = 1;
        J[0][1] = 0;
        J[1][0] = 0;
        J[1][1] = 1;
    }
    static void compose(const MatchVector& p, const MatchVector& q, MatchVector& out)
    {
        MatchVector r(p.size());
        for (std::size_t i = 0; i < p.size(); ++i)
            r[i] = p[i] + q[i];
        out = r;
    }
    static void invert(const MatchVector& d, MatchVector& out)
    {
        MatchVector r(d.size());
        for (std::size_t i = 0; i < d.size(); ++i)
            r[i] = -d[i];
        out = r;
    }
    static constexpr ParallelJobFunction level = warpRowsTranslate;
    static constexpr ParallelJobFunction ref = warpRowsTranslateRef;
    static constexpr ParallelJobFunction unscaled = warpRowsTranslateUnscaled;
};

struct TranslateRotateWarp {
    static constexpr int kParams = 3;
    struct Warp {
        double cx, cy, tx, ty, C, S; // tx, ty: centre plus translation
        Warp(const MatchVector& p, const void* c)
        {
            turnOf(p[2], C, S);
            centreOf(c, cx, cy);
            tx = cx + p[0];
            ty = cy + p[1];
        }
        void operator()(float X, float Y, float& x, float& y) const
        {
            const double dx = X - cx, dy = Y - cy;
            x = static_cast<float>(tx + C * dx - S * dy);
            y = static_cast<float>(ty + S * dx + C * dy);
        }
    };
    // The Jacobian at given parameters, its sine and cosine taken once.
    struct Jacobian {
        double cx, cy, C, S;
        Jacobian(const MatchVector& p, const void* c) : C(std::cos(p[2])), S(std::sin(p[2])) { centreOf(c, cx, cy); }
        void operator()(double x, double y, double J[2][6]) const
        {
            const double dx = x - cx, dy = y - cy;
            J[0][0] = 1, J[0][1] = 0, J[0][2] = -S * dx - C * dy;
            J[1][0] = 0, J[1][1] = 1, J[1][2] = C * dx - S * dy;
        }
    };
    static void jacobian(const MatchVector& p, const void* c, double x, double y, double J[2][6])
    {
        Jacobian(p, c)(x, y, J);
    }
    static void compose(const MatchVector& p, const MatchVector& q, MatchVector& out)
    {
        const double C = std::cos(p[2]), S = std::sin(p[2]);
        MatchVector r(3);
        r[0] = C * q[0] - S * q[1] + p[0];
        r[1] = S * q[0] + C * q[1] + p[1];
        r[2] = p[2] + q[2];
        out = r;
    }
    static void invert(const MatchVector& d, MatchVector& out)
    {
        const double C = std::cos(d[2]), S = std::sin(d[2]);
        MatchVector r(3);
        r[0] = -C * d[0] - S * d[1];
        r[1] = S * d[0] - C * d[1];
        r[2] = -d[2];
        out = r;
    }
    static constexpr ParallelJobFunction level = warpRowsTranslateRotate;
    static constexpr ParallelJobFunction ref = warpRowsTranslateRotateRef;
    static constexpr ParallelJobFunction unscaled = warpRowsTranslateRotateUnscaled;
};

struct TranslateScaleWarp {
    static constexpr int kParams = 3;
    struct Warp {
        double cx, cy, tx, ty, k;
        Warp(const MatchVector& p, const void* c) : k(1.0 + p[2])
        {
            centreOf(c, cx, cy);
            tx = cx + p[0];
            ty = cy + p[1];
        }
        void operator()(float X, float Y, float& x, float& y) const
        {
            x = static_cast<float>(tx + k * (X - cx));
            y = static_cast<float>(ty + k * (Y - cy));
        }
    };
    static void jacobian(const MatchVector&, const void* c, double x, double y, double J[2][6])
    {
        double cx, cy;
        centreOf(c, cx, cy);
        J[0][0] = 1, J[0][1] = 0, J[0][2] = x - cx;
        J[1][0] = 0, J[1][1] = 1, J[1][2] = y - cy;
    }
    static void compose(const MatchVector& p, const MatchVector& q, MatchVector& out)
    {
        const double k = 1.0 + p[2];
        MatchVector r(3);
        r[0] = k * q[0] + p[0];
        r[1] = k * q[1] + p[1];
        r[2] = p[2] + k * q[2];
        if (r[2] < -1.0) // a negative scale factor keeps the old scale
            r[2] = p[2];
        out = r;
    }
    static void invert(const MatchVector& d, MatchVector& out)
    {
        const double k = 1.0 + d[2];
        MatchVector r(3);
        r[0] = -d[0] / k;
        r[1] = -d[1] / k;
        r[2] = -d[2] / k;
        out = r;
    }
    static constexpr ParallelJobFunction level = warpRowsTranslateScale;
    static constexpr ParallelJobFunction ref = warpRowsTranslateScaleRef;
    static constexpr ParallelJobFunction unscaled = warpRowsTranslateScaleUnscaled;
};

struct TranslateRotateScaleWarp {
    static constexpr int kParams = 4;
    struct Warp {
        double cx, cy, tx, ty, C, S, k;
        Warp(const MatchVector& p, const void* c) : C(std::cos(p[3])), S(std::sin(p[3])), k(1.0 + p[2])
        {
            centreOf(c, cx, cy);
            tx = cx + p[0];
            ty = cy + p[1];
        }
        void operator()(float X, float Y, float& x, float& y) const
        {
            const double dx = X - cx, dy = Y - cy;
            x = static_cast<float>(tx + k * (C * dx - S * dy));
            y = static_cast<float>(ty + k * (S * dx + C * dy));
        }
    };
    struct Jacobian {
        double cx, cy, C, S, k;
        Jacobian(const MatchVector& p, const void* c) : C(std::cos(p[3])), S(std::sin(p[3])), k(1.0 + p[2])
        {
            centreOf(c, cx, cy);
        }
        void operator()(double x, double y, double J[2][6]) const
        {
            const double dx = x - cx, dy = y - cy;
            J[0][0] = 1, J[0][1] = 0, J[0][2] = C * dx - S * dy, J[0][3] = -k * (S * dx + C * dy);
            J[1][0] = 0, J[1][1] = 1, J[1][2] = S * dx + C * dy, J[1][3] = k * (C * dx - S * dy);
        }
    };
    static void jacobian(const MatchVector& p, const void* c, double x, double y, double J[2][6])
    {
        Jacobian(p, c)(x, y, J);
    }
    static void compose(const MatchVector& p, const MatchVector& i, MatchVector& out)
    {
        const double C = std::cos(p[3]), S = std::sin(p[3]), k = 1.0 + p[2];
        MatchVector r(4);
        r[0] = p[0] + k * (C * i[0] - S * i[1]);
        r[1] = p[1] + k * (S * i[0] + C * i[1]);
        r[2] = p[2] + k * i[2];
        if (r[2] < -1.0)
            r[2] = p[2];
        r[3] = p[3] + i[3];
        out = r;
    }
    static void invert(const MatchVector& d, MatchVector& out)
    {
        const double C = std::cos(d[3]), S = std::sin(d[3]), k = 1.0 + d[2];
        MatchVector r(4);
        r[0] = (-C * d[0] - S * d[1]) / k;
        r[1] = (S * d[0] - C * d[1]) / k;
        r[2] = -d[2] / k;
        r[3] = -d[3];
        out = r;
    }
    static constexpr ParallelJobFunction level = warpRowsTranslateRotateScale;
    static constexpr ParallelJobFunction ref = warpRowsTranslateRotateScaleRef;
    static constexpr ParallelJobFunction unscaled = warpRowsTranslateRotateScaleUnscaled;
};

// Layout (tx, ty, a, b, d, e): x' = (1 + a) x + d y + tx, y' = b x + (1 + e) y + ty.
struct AffineWarp {
    static constexpr int kParams = 6;
    struct Warp {
        float p0, p1, a1, b, d, e1; // a1 = 1 + a, e1 = 1 + e, all in float
        Warp(const MatchVector& p, const void*)
            : p0(static_cast<float>(p[0])), p1(static_cast<float>(p[1])), a1(1.0f + static_cast<float>(p[2])),
              b(static_cast<float>(p[3])), d(static_cast<float>(p[4])), e1(1.0f + static_cast<float>(p[5]))
        {}
        void operator()(float X, float Y, float& x, float& y) const
        {
            x = a1 * X + d * Y + p0;
            y = b * X + e1 * Y + p1;
        }
    };
    static void jacobian(const MatchVector&, const void*, double x, double y, double J[2][6])
    {
        const double xf = static_cast<float>(x), yf = static_cast<float>(y);
        J[0][0] = 1, J[0][1] = 0, J[0][2] = xf, J[0][3] = 0, J[0][4] = yf, J[0][5] = 0;
        J[1][0] = 0, J[1][1] = 1, J[1][2] = 0, J[1][3] = xf, J[1][4] = 0, J[1][5] = yf;
    }
    static void compose(const MatchVector& p, const MatchVector& u, MatchVector& out)
    {
        MatchVector r(6);
        r[0] = p[0] + u[0] + p[2] * u[0] + p[4] * u[1];
        r[1] = p[1] + u[1] + p[3] * u[0] + p[5] * u[1];
        r[2] = p[2] + u[2] + p[2] * u[2] + p[4] * u[3];
        r[3] = p[3] + u[3] + p[3] * u[2] + p[5] * u[3];
        r[4] = p[4] + u[4] + p[2] * u[4] + p[4] * u[5];
        r[5] = p[5] + u[5] + p[3] * u[4] + p[5] * u[5];
        out = r;
    }
    static void invert(const MatchVector& d, MatchVector& out)
    {
        const double det = (1 + d[2]) * (1 + d[5]) - d[3] * d[4];
        MatchVector r(6);
        r[0] = (-d[0] - d[5] * d[0] + d[4] * d[1]) / det;
        r[1] = (-d[1] - d[2] * d[1] + d[3] * d[0]) / det;
        r[2] = (-d[2] - d[2] * d[5] + d[3] * d[4]) / det;
        r[3] = -d[3] / det;
        r[4] = -d[4] / det;
        r[5] = (-d[5] - d[2] * d[5] + d[3] * d[4]) / det;
        out = r;
    }
    static constexpr ParallelJobFunction level = warpRowsAffine;
    static constexpr ParallelJobFunction ref = warpRowsAffineRef;
    static constexpr ParallelJobFunction unscaled = warpRowsAffineUnscaled;
};

// A model's Jacobian at fixed parameters: its own Jacobian record where it
// has one (the turning models take their sine and cosine once), else the
// static form point by point.
template <class M, class = void> struct JacobianOf {
    const MatchVector& p;
    const void* c;
    JacobianOf(const MatchVector& params, const void* centre) : p(params), c(centre) {}
    void operator()(double x, double y, double J[2][6]) const { M::jacobian(p, c, x, y, J); }
};
template <class M> struct JacobianOf<M, std::void_t<typename M::Jacobian>> : M::Jacobian {
    using M::Jacobian::Jacobian;
};

// How a job's scale slot reaches its worker (WarpWorkers.h).
enum class WarpForm { Level, Ref, Unscaled };

// X(Name, Model) once for each of the five models, for the named entry points.
#define TESSIM_FOR_EACH_WARP_MODEL(X)                                                                                  \
    X(Translate, TranslateWarp)                                                                                        \
    X(TranslateRotate, TranslateRotateWarp)                                                                            \
    X(TranslateScale, TranslateScaleWarp)                                                                              \
    X(TranslateRotateScale, TranslateRotateScaleWarp)                                                                  \
    X(Affine, AffineWarp)

// Pattern-level points through the level scale (null: level 0) to level
// coordinates; the origin is not subtracted. The warp's coefficients (sines,
// float parameters) are taken once per parameter set, not once per point.
template <class M> class LevelMap {
public:
    LevelMap(const MatchVector& p, const void* warpData, const LevelScale* ls)
        : warp_(p, ls ? ls->warpData : warpData), ls_(ls)
    {}
    void operator()(float x, float y, float& ox, float& oy) const
    {
        if (!ls_) {
            warp_(x, y, ox, oy);
            return;
        }
        float wx, wy;
        warp_(ls_->scaleX * x, ls_->scaleY * y, wx, wy);
        ox = wx * ls_->invScaleX;
        oy = wy * ls_->invScaleY;
    }
    // The points (x0 + i, y) for i < n, as operator() maps each; the warp is
    // copied so that the stores cannot alias its coefficients.
    __attribute__((always_inline)) void row(int x0, int n, float y, float* xs, float* ys) const
    {
        const typename M::Warp warp = warp_;
        if (!ls_) {
            for (int i = 0; i < n; ++i)
                warp(static_cast<float>(x0 + i), y, xs[i], ys[i]);
            return;
        }
        const float sx = ls_->scaleX, sy = ls_->scaleY * y, ix = ls_->invScaleX, iy = ls_->invScaleY;
        for (int i = 0; i < n; ++i) {
            float wx, wy;
            warp(sx * static_cast<float>(x0 + i), sy, wx, wy);
            xs[i] = wx * ix;
            ys[i] = wy * iy;
        }
    }

    const typename M::Warp& warp() const { return warp_; }
    const LevelScale* levelScale() const { return ls_; }

private:
    typename M::Warp warp_;
    const LevelScale* ls_;
};

// While one lives, the measures and sums over `samples` on this thread take
// its runs of neighbouring samples (found once here) without comparing the
// list with the ones they keep: the holder keeps the list unchanged. Held
// lists nest.
class HeldSamples {
public:
    explicit HeldSamples(const SampleList& samples);
    ~HeldSamples();
    HeldSamples(const HeldSamples&) = delete;
    HeldSamples& operator=(const HeldSamples&) = delete;

    struct Run {
        int x, y;
        long count;
    };
    const SamplePoint* data;
    std::size_t size;
    std::vector<Run> runs;
    const HeldSamples* outer; // the list held before this one
};

// Rows [first, last) of a job's destination on the calling thread, exactly as
// the job's workers write them with `map` (made once for the job's
// parameters, centre and scale).
template <class M> void warpRowBand(const WarpJob& job, const LevelMap<M>& map, int first, int last);

} // namespace Image
} // namespace Norv
