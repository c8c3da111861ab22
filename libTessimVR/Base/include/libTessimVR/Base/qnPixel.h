#pragma once
// Pixel types of the textures and the blend arithmetic that sampling and mip levels use.
// A descriptor names a pixel by its channel order, storage and range; a single-channel
// pixel is its plain storage type, so the library's float texture is QnTexture<float>.

struct KvVec2 {
    float x = 0.0f, y = 0.0f;
    KvVec2() = default;
    KvVec2(float x_, float y_) : x(x_), y(y_) {}
    KvVec2 operator+(const KvVec2& o) const { return {x + o.x, y + o.y}; }
    KvVec2 operator-(const KvVec2& o) const { return {x - o.x, y - o.y}; }
    KvVec2 operator*(float f) const { return {x * f, y * f}; }
    KvVec2 operator/(float f) const { return {x / f, y / f}; }
    KvVec2& operator+=(const KvVec2& o) { return *this = *this + o; }
    bool operator==(const KvVec2& o) const { return x == o.x && y == o.y; }
    bool operator!=(const KvVec2& o) const { return !(*this == o); }
};
using sKvVec2 = KvVec2;

// N channels of one storage type, side by side.
template <class T, int N> struct QnPixelN {
    T c[N] = {};
    bool operator==(const QnPixelN& o) const
    {
        for (int i = 0; i < N; ++i)
            if (!(c[i] == o.c[i]))
                return false;
        return true;
    }
};

namespace Quennel {
namespace Pixel {
namespace Order {
template <class Storage, class Computation> struct Single {
    using Type = Storage;
};
template <class Storage, class Computation> struct RGB {
    using Type = QnPixelN<Storage, 3>;
};
template <class Storage, class Computation> struct RGBA {
    using Type = QnPixelN<Storage, 4>;
};
} // namespace Order

template <class PixelOrder, int Minimum, int Maximum, int Range, int IsInteger> struct Descriptor {
    using Type = typename PixelOrder::Type;
};
} // namespace Pixel

template <class D> using PixelTemplate = typename D::Type;
} // namespace Quennel

// The float pixel of camera images and processors.
using QnFloatPixel =
    Quennel::PixelTemplate<Quennel::Pixel::Descriptor<Quennel::Pixel::Order::Single<float, float>, 0, 1, 1, 0>>;

// Stored to compute conversion.
template <class C, class S> struct QnPixelConvert {
    static C apply(const S& s) { return static_cast<C>(s); }
};
template <class T> struct QnPixelConvert<T, T> {
    static const T& apply(const T& s) { return s; }
};
template <class C, class S, int N> struct QnPixelConvert<QnPixelN<C, N>, QnPixelN<S, N>> {
    static QnPixelN<C, N> apply(const QnPixelN<S, N>& s)
    {
        QnPixelN<C, N> r;
        for (int i = 0; i < N; ++i)
            r.c[i] = static_cast<C>(s.c[i]);
        return r;
    }
};

template <class T, int N> struct QnPixelConvert<QnPixelN<T, N>, QnPixelN<T, N>> {
    static const QnPixelN<T, N>& apply(const QnPixelN<T, N>& s) { return s; }
};

// One-dimensional blend a + (b - a) f. Byte pixels truncate every blend toward zero.
inline float qnLerp(float a, float b, float f) { return a + (b - a) * f; }
inline unsigned char qnLerp(unsigned char a, unsigned char b, float f)
{
    return static_cast<unsigned char>(static_cast<int>(static_cast<float>(a) + (static_cast<float>(b) - a) * f));
}
inline unsigned short qnLerp(unsigned short a, unsigned short b, float f)
{
    return static_cast<unsigned short>(static_cast<int>(static_cast<float>(a) + (static_cast<float>(b) - a) * f));
}
inline KvVec2 qnLerp(const KvVec2& a, const KvVec2& b, float f) { return {qnLerp(a.x, b.x, f), qnLerp(a.y, b.y, f)}; }
template <class T, int N> QnPixelN<T, N> qnLerp(const QnPixelN<T, N>& a, const QnPixelN<T, N>& b, float f)
{
    QnPixelN<T, N> r;
    for (int i = 0; i < N; ++i)
        r.c[i] = qnLerp(a.c[i], b.c[i], f);
    return r;
}
