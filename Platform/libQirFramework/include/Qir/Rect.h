/*
 * Plain value types for half-open integer rectangles and 2D vectors. The operations never change
 * their operands: intersect and translated return new rectangles, and nothing reorders or checks
 * the ends that are passed in.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace Quennel {
namespace Math {

// Integer rectangle with exclusive ends: x0 <= x < x1, y0 <= y < y1.
template <class T> struct Rect {
    T x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    constexpr Rect() = default;
    constexpr Rect(T ax0, T ay0, T ax1, T ay1) : x0(ax0), y0(ay0), x1(ax1), y1(ay1) {}

    constexpr T width() const { return x1 - x0; }
    constexpr T height() const { return y1 - y0; }
    // Reversed ends count as empty too, so this is the test to make before using width() or
    // height().
    constexpr bool empty() const { return !(x1 > x0 && y1 > y0); }
    constexpr bool contains(const Rect& r) const { return r.x0 >= x0 && r.y0 >= y0 && r.x1 <= x1 && r.y1 <= y1; }
    constexpr Rect intersect(const Rect& r) const
    {
        // Disjoint inputs give reversed ends: x ranges 0..4 and 6..8 yield x0 = 6, x1 = 4 and a
        // width of -2.
        return Rect(std::max(x0, r.x0), std::max(y0, r.y0), std::min(x1, r.x1), std::min(y1, r.y1));
    }
    constexpr Rect translated(T dx, T dy) const { return Rect(x0 + dx, y0 + dy, x1 + dx, y1 + dy); }

    friend constexpr bool operator==(const Rect& a, const Rect& b)
    {
        return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
    }
    friend constexpr bool operator!=(const Rect& a, const Rect& b) { return !(a == b); }
    friend std::ostream& operator<<(std::ostream& os, const Rect& r)
    {
        return os << "[ " << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << "]";
    }
};

template <class T> struct Vec2 {
    T x = 0, y = 0;
    constexpr Vec2() = default;
    constexpr Vec2(T ax, T ay) : x(ax), y(ay) {}
};
using Vec2i = Vec2<std::int32_t>;

} // namespace Math
} // namespace Quennel
