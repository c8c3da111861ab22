#pragma once

// Writing CPU kernels. A kernel is a struct with a body over a band of rows;
// the engine does parameters, defaults, set-up, regions, bands and threads:
//
//   struct Multiply {
//       static constexpr Qir::Cpu::Gran gran = Qir::Cpu::Gran::PerComponent;
//       static void run(const Qir::Cpu::NoParams&, const Qir::Cpu::Bound& b, const Qir::Cpu::Band& band)
//       {
//           Qir::Cpu::pointMap<2>(b, band, [](float a, float c) { return a * c; });
//       }
//   };
//   QIR_CPU_KERNEL(Multiply, "6d4cf458...", Qir::Cpu::Combos::same(3));
//
// Optional members: struct P (parameter block; member initialisers are the
// defaults) with `static constexpr Qir::Cpu::ParamDecl params[]`, a set-up
// `static void setup(P&, const Bound&)` for derived values, and for
// reductions struct R (start values), `results[]`, `static void
// combine(R&, const R&)` and a body `run(const P&, R&, const Bound&, const Band&)`.
// `static constexpr int domain` picks the image whose box is the default
// region (default: the last one); `static constexpr unsigned writes` is the
// mask of written images (default: the last one); `static constexpr int cost`
// is the work of one sample against a plain copy's (default 1): costly
// kernels are cut into smaller bands and go to the workers sooner.

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Qir/JIT.h"

namespace Qir {
namespace Cpu {

enum class Gran { PerPixel, PerComponent };
enum class Edge { Plain, Clamped, Constant };

// One bound image as kernels see it: unit column stride (the engine stages
// other layouts), absolute coordinates.
template <class T> struct View {
    T* base = nullptr; // sample (x0, y0, component 0)
    std::ptrdiff_t rs = 0, ks = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, n = 0;
    const float* edge = nullptr;

    // Row of component c, indexed by absolute x.
    T* row(int y, int c) const { return base + (y - y0) * rs + c * ks - x0; }
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    // Plain read: defined inside the box only.
    T at(int x, int y, int c) const
    {
        assert(contains(x, y) && c >= 0 && c < n);
        return row(y, c)[x];
    }
    int clampX(int x) const { return x < x0 ? x0 : (x >= x1 ? x1 - 1 : x); }
    int clampY(int y) const { return y < y0 ? y0 : (y >= y1 ? y1 - 1 : y); }
    T clamped(int x, int y, int c) const { return row(clampY(y), c)[clampX(x)]; }
    T constant(int x, int y, int c) const
    {
        return contains(x, y) && c < n ? row(y, c)[x] : static_cast<T>(edge ? edge[c & 3] : 0.f);
    }
    T read(Edge e, int x, int y, int c) const
    {
        return e == Edge::Plain ? at(x, y, c) : (e == Edge::Clamped ? clamped(x, y, c) : constant(x, y, c));
    }
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    Image::Box box() const { return Image::Box(x0, y0, x1, y1); }
};

// Raw description of a bound image (what View is made from).
struct BoundImage {
    void* base = nullptr;
    std::ptrdiff_t rs = 0, ks = 0;
    Image::Box box;
    int n = 0, type = 0;
    const float* edge = nullptr;
};

struct Bound {
    const BoundImage* images = nullptr;
    int count = 0;

    template <class T = float> View<T> view(int i) const
    {
        const BoundImage& b = images[i];
        View<T> v;
        v.base = static_cast<T*>(b.base);
        v.rs = b.rs;
        v.ks = b.ks;
        v.x0 = b.box.x0;
        v.y0 = b.box.y0;
        v.x1 = b.box.x1;
        v.y1 = b.box.y1;
        v.n = b.n;
        v.edge = b.edge;
        return v;
    }
    template <class T = float> View<T> out() const { return view<T>(count - 1); }
    const Image::Box& box(int i) const { return images[i].box; }
    int components(int i) const { return images[i].n; }
};

// A piece of the region: rows [y0, y1), columns [x0, x1), components [c0, c1).
struct Band {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0, c0 = 0, c1 = 0;
};

// Declared parameter: hash, type (ParamRecord::Type), count, size, offset.
struct ParamDecl {
    std::uint64_t hash;
    std::int32_t type;
    std::int32_t count;
    std::uint32_t size;
    std::uint32_t offset;
};

template <class T> struct ParamTraits;
template <> struct ParamTraits<float> {
    static constexpr std::int32_t type = JIT::ParamRecord::eFloat, count = 1;
};
template <> struct ParamTraits<std::int32_t> {
    static constexpr std::int32_t type = JIT::ParamRecord::eInt, count = 1;
};
template <> struct ParamTraits<bool> {
    static constexpr std::int32_t type = JIT::ParamRecord::eBool, count = 1;
};
template <class T, std::size_t N> struct ParamTraits<T[N]> {
    static_assert(N >= 1 && N <= 4, "parameters have one to four elements");
    static constexpr std::int32_t type = ParamTraits<T>::type, count = static_cast<std::int32_t>(N);
};

template <class M> constexpr ParamDecl paramDecl(std::uint64_t hash, std::size_t offset)
{
    return ParamDecl{hash, ParamTraits<M>::type, ParamTraits<M>::count, static_cast<std::uint32_t>(sizeof(M)),
                     static_cast<std::uint32_t>(offset)};
}

#define QIR_PARAM(Struct, member, hash) ::Qir::Cpu::paramDecl<decltype(Struct::member)>(hash, offsetof(Struct, member))
#define QIR_PARAM_NAMED(Struct, member, text)                                                                          \
    ::Qir::Cpu::paramDecl<decltype(Struct::member)>(::Qir::JIT::nameHash(text), offsetof(Struct, member))

struct NoParams {};

// Type combinations of a kernel: per variant one type code per image.
struct Combos {
    std::vector<std::vector<std::string>> list;

    // Every image the same type: 1f..4f (or 1ui..4ui).
    static Combos same(int images, const char* type = "f");
    // Each code is a fixed one ("1f") or a letter varying over 1..4 with the
    // type after it ("Nf", "Mui"); equal letters vary together.
    static Combos expand(std::initializer_list<const char*> codes);
    static Combos of(std::vector<std::vector<std::string>> l) { return Combos{std::move(l)}; }
    Combos& operator+=(const Combos& o)
    {
        list.insert(list.end(), o.list.begin(), o.list.end());
        return *this;
    }
};

// Type-erased kernel body as the engine runs it.
struct KernelBody {
    std::string id;
    Gran gran = Gran::PerComponent;
    Combos combos;
    std::vector<ParamDecl> params, results;
    std::size_t paramSize = 0, resultSize = 0;
    int domain = -1;     // image index whose box is the default region; -1 last
    unsigned writes = 0; // mask of written images; 0 = the last one
    int cost = 1;        // work per sample against a copy's
    bool reduction = false;
    void (*initParams)(void* p) = nullptr;
    void (*initResults)(void* r) = nullptr;
    void (*setup)(void* p, const Bound& b) = nullptr;
    void (*run)(const void* p, void* r, const Bound& b, const Band& band) = nullptr;
    void (*combine)(void* into, const void* from) = nullptr;
};

// Adds a body to the framework (static initialisation of kernel files).
void registerBody(const KernelBody& body);

namespace detail {
template <class K, class = void> struct DeclsOf {
    static std::vector<ParamDecl> get() { return {}; }
};
template <class K> struct DeclsOf<K, std::void_t<decltype(K::params)>> {
    static std::vector<ParamDecl> get() { return std::vector<ParamDecl>(std::begin(K::params), std::end(K::params)); }
};
template <class K, class = void> struct ParamsOf {
    using type = NoParams;
};
template <class K> struct ParamsOf<K, std::void_t<typename K::P>> {
    using type = typename K::P;
};
template <class K, class = void> struct ResultsOf {
    using type = NoParams;
    static constexpr bool reduction = false;
    static std::vector<ParamDecl> decls() { return {}; }
};
template <class K> struct ResultsOf<K, std::void_t<typename K::R>> {
    using type = typename K::R;
    static constexpr bool reduction = true;
    static std::vector<ParamDecl> decls()
    {
        return std::vector<ParamDecl>(std::begin(K::results), std::end(K::results));
    }
};
template <class K, class P, class = void> struct HasSetup : std::false_type {};
template <class K, class P>
struct HasSetup<K, P, std::void_t<decltype(K::setup(std::declval<P&>(), std::declval<const Bound&>()))>>
    : std::true_type {};
template <class K, class = void> struct DomainOf {
    static constexpr int value = -1;
};
template <class K> struct DomainOf<K, std::void_t<decltype(K::domain)>> {
    static constexpr int value = K::domain;
};
template <class K, class = void> struct WritesOf {
    static constexpr unsigned value = 0;
};
template <class K> struct WritesOf<K, std::void_t<decltype(K::writes)>> {
    static constexpr unsigned value = K::writes;
};

template <class K, class = void> struct CostOf {
    static constexpr int value = 1;
};
template <class K> struct CostOf<K, std::void_t<decltype(K::cost)>> {
    static constexpr int value = K::cost;
};

template <class K> KernelBody makeBody(const char* id, Combos combos)
{
    using P = typename ParamsOf<K>::type;
    using R = typename ResultsOf<K>::type;
    static_assert(std::is_trivially_copyable_v<P>, "parameter blocks are copied as bytes");
    static_assert(std::is_trivially_copyable_v<R>, "result blocks are copied as bytes");
    KernelBody b;
    b.id = id;
    b.gran = K::gran;
    b.combos = std::move(combos);
    b.params = DeclsOf<K>::get();
    b.results = ResultsOf<K>::decls();
    b.paramSize = std::is_empty_v<P> ? 0 : sizeof(P);
    b.resultSize = std::is_empty_v<R> ? 0 : sizeof(R);
    b.domain = DomainOf<K>::value;
    b.writes = WritesOf<K>::value;
    b.cost = std::max(1, CostOf<K>::value);
    b.reduction = ResultsOf<K>::reduction;
    b.initParams = [](void* p) { new (p) P(); };
    b.initResults = [](void* r) { new (r) R(); };
    if constexpr (HasSetup<K, P>::value)
        b.setup = [](void* p, const Bound& bd) { K::setup(*static_cast<P*>(p), bd); };
    if constexpr (ResultsOf<K>::reduction) {
        b.run = [](const void* p, void* r, const Bound& bd, const Band& band) {
            K::run(*static_cast<const P*>(p), *static_cast<R*>(r), bd, band);
        };
        b.combine = [](void* into, const void* from) {
            K::combine(*static_cast<R*>(into), *static_cast<const R*>(from));
        };
    } else {
        b.run = [](const void* p, void*, const Bound& bd, const Band& band) {
            K::run(*static_cast<const P*>(p), bd, band);
        };
    }
    return b;
}

template <class K> struct AutoRegister {
    AutoRegister(const char* id, Combos combos) { registerBody(makeBody<K>(id, std::move(combos))); }
};

template <class T, std::size_t... I, class F>
inline void rowApply(T* o, const std::array<const T*, sizeof...(I)>& in, int x0, int x1, F& f,
                     std::index_sequence<I...>)
{
    // Exact aliasing (in place) is allowed: each x reads before it writes.
#pragma GCC ivdep
    for (int x = x0; x < x1; ++x)
        o[x] = f(in[I][x]...);
}
} // namespace detail

#define QIR_CPU_KERNEL_CAT2(a, b) a##b
#define QIR_CPU_KERNEL_CAT(a, b) QIR_CPU_KERNEL_CAT2(a, b)
#define QIR_CPU_KERNEL(Kernel, id, combos)                                                                             \
    static const ::Qir::Cpu::detail::AutoRegister<Kernel> QIR_CPU_KERNEL_CAT(qirAutoRegister_, __LINE__)(id, combos)

// Point kernels: out(x, y, c) = f(in0(x, y, c), ...). Inputs are images
// 0..NIn-1, the output is the last one (it may also be an input). Covers the
// band's components that every image involved has.
template <int NIn, class T = float, class F> inline void pointMap(const Bound& b, const Band& band, F&& f)
{
    const View<T> o = b.out<T>();
    int c1 = std::min(band.c1, o.n);
    std::array<View<T>, NIn> in;
    for (int i = 0; i < NIn; ++i) {
        in[i] = b.view<T>(i);
        c1 = std::min(c1, in[i].n);
    }
    for (int c = band.c0; c < c1; ++c)
        for (int y = band.y0; y < band.y1; ++y) {
            std::array<const T*, NIn> rows;
            for (int i = 0; i < NIn; ++i)
                rows[i] = in[i].row(y, c);
            detail::rowApply<T>(o.row(y, c), rows, band.x0, band.x1, f, std::make_index_sequence<NIn>());
        }
}

// As pointMap, with a per-component functor: g(c) returns the scalar function.
template <int NIn, class T = float, class G> inline void pointMapC(const Bound& b, const Band& band, G&& g)
{
    for (int c = band.c0; c < band.c1; ++c) {
        auto f = g(c);
        Band one = band;
        one.c0 = c;
        one.c1 = c + 1;
        pointMap<NIn, T>(b, one, f);
    }
}

// Fills dst[0 .. xb - xa) with row y, component c of v over [xa, xb), reading
// positions outside the box by the edge rule (Plain behaves as Clamped here).
template <class T> inline void fetchRow(const View<T>& v, int y, int c, int xa, int xb, Edge e, T* dst)
{
    if (e == Edge::Constant && (y < v.y0 || y >= v.y1 || c >= v.n)) {
        std::fill(dst, dst + (xb - xa), static_cast<T>(v.edge ? v.edge[c & 3] : 0.f));
        return;
    }
    const T* r = v.row(v.clampY(y), c);
    const T outside = static_cast<T>(v.edge ? v.edge[c & 3] : 0.f);
    int x = xa;
    for (; x < std::min(xb, v.x0); ++x)
        dst[x - xa] = e == Edge::Constant ? outside : r[v.x0];
    const int mid = std::min(xb, v.x1);
    if (mid > x) {
        std::memcpy(dst + (x - xa), r + x, sizeof(T) * static_cast<std::size_t>(mid - x));
        x = mid;
    }
    for (; x < xb; ++x)
        dst[x - xa] = e == Edge::Constant ? outside : r[v.x1 - 1];
}

// A per-thread scratch line of at least n samples (reused between bands).
float* scratch(std::size_t n, int slot = 0);

// Where the runs launched from a thread take place: each by its size and cost (the default), on the pool
// whenever it has more than one band, or all on the calling thread. The pool cuts a run that is not a
// reduction into bands for its thread count: a kernel's bits must not depend on where its region is cut.
enum class RunPlace { eBySize, ePool, eCaller };

// The place of the runs the calling thread launches while this lives. A
// series of launches over the same images (a solver's iterations) keeps each
// image's rows on the same threads when all of them run in one place.
class ScopedRunPlace {
public:
    explicit ScopedRunPlace(RunPlace place);
    ~ScopedRunPlace();
    ScopedRunPlace(const ScopedRunPlace&) = delete;
    ScopedRunPlace& operator=(const ScopedRunPlace&) = delete;

private:
    RunPlace saved_;
};

// The calling thread's place for its next run.
RunPlace runPlace();

// Ranged reads along x: a row of v padded so that r[x + t] is defined for
// x in [x0, x1) and t in [lo, hi], outside positions by the edge rule. The
// row lives in the calling thread's scratch slot until its next use.
template <class T = float>
inline const T* rowAlongX(const View<T>& v, int y, int c, int x0, int x1, int lo, int hi, Edge e, int slot = 0)
{
    const int xa = x0 + lo, xb = x1 + hi;
    const bool inside = xa >= v.x0 && xb <= v.x1 && y >= v.y0 && y < v.y1 && c < v.n;
    if (inside)
        return v.row(y, c);
    T* line = reinterpret_cast<T*>(scratch(static_cast<std::size_t>(xb - xa), slot));
    fetchRow(v, y, c, xa, xb, e, line);
    return line - xa;
}

// Ranged reads along y: the row pointer (indexed by absolute x over the
// band's columns) of row y + t by the edge rule. Rows outside the box are
// the nearest edge row (clamped) or a row of the edge colour (constant).
template <class T = float>
inline const T* rowAlongY(const View<T>& v, int y, int c, int x0, int x1, Edge e, int slot = 1)
{
    if (e == Edge::Constant && (y < v.y0 || y >= v.y1 || c >= v.n)) {
        T* line = reinterpret_cast<T*>(scratch(static_cast<std::size_t>(x1 - x0), slot));
        fetchRow(v, y, c, x0, x1, e, line);
        return line - x0;
    }
    const int yy = v.clampY(y);
    if (x0 >= v.x0 && x1 <= v.x1)
        return v.row(yy, c);
    return rowAlongX(v, yy, c, x0, x1, 0, 0, e, slot);
}

// Row pointers of every image and component at row y, for per-pixel
// kernels that write their own x loop: rows[i][c][x].
template <class T = float> struct Rows {
    std::array<std::array<T*, 4>, 16> rows{};
    const std::array<T*, 4>& operator[](int i) const { return rows[static_cast<std::size_t>(i)]; }
};

// Calls f(rows, y) for every row of the band (per-pixel kernels).
template <class T = float, class F> inline void pixelRows(const Bound& b, const Band& band, F&& f)
{
    Rows<T> r;
    for (int y = band.y0; y < band.y1; ++y) {
        for (int i = 0; i < b.count && i < 16; ++i) {
            const View<T> v = b.view<T>(i);
            for (int c = 0; c < v.n; ++c)
                r.rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] =
                    v.contains(v.clampX(band.x0), y) ? v.row(y, c) : nullptr;
        }
        f(static_cast<const Rows<T>&>(r), y);
    }
}

// Calls f(x, y) for every pixel of the band: the plain form for kernels
// whose reads do not follow rows (random reads, windows).
template <class F> inline void forEachPixel(const Band& band, F&& f)
{
    for (int y = band.y0; y < band.y1; ++y)
        for (int x = band.x0; x < band.x1; ++x)
            f(x, y);
}

// Order-independent accumulation into uint images shared by several bands.
inline void scatterAdd(std::uint32_t* p, std::uint32_t v) { __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }

// Bilinear sample at (fx, fy) in pixel-centre coordinates (pixel x covers
// [x, x + 1), its centre at x + 0.5), positions clamped into the box.
inline float sampleBilinear(const View<float>& v, float fx, float fy, int c)
{
    const float sx = fx - 0.5f, sy = fy - 0.5f;
    const float flx = std::floor(sx), fly = std::floor(sy);
    const int x0 = static_cast<int>(flx), y0 = static_cast<int>(fly);
    const float ax = sx - flx, ay = sy - fly;
    const float* r0 = v.row(v.clampY(y0), c);
    const float* r1 = v.row(v.clampY(y0 + 1), c);
    const int xa = v.clampX(x0), xb = v.clampX(x0 + 1);
    const float top = r0[xa] + (r0[xb] - r0[xa]) * ax;
    const float bottom = r1[xa] + (r1[xb] - r1[xa]) * ax;
    return top + (bottom - top) * ay;
}

// Nearest sample at (fx, fy) in pixel-centre coordinates, clamped.
inline float sampleNearest(const View<float>& v, float fx, float fy, int c)
{
    return v.clamped(static_cast<int>(std::floor(fx)), static_cast<int>(std::floor(fy)), c);
}

} // namespace Cpu
} // namespace Qir
