#pragma once
// Integer pixel rectangle with exclusive right and top ends. Rows count
// upward: y is the bottom row, t - 1 the top row.
#include <algorithm>

namespace Norv {
namespace Image {

class Box {
public:
    Box() = default;
    Box(int x, int y, int r, int t) : x_(x), y_(y), r_(r), t_(t) {}

    int x() const { return x_; }
    int y() const { return y_; }
    int r() const { return r_; }
    int t() const { return t_; }
    int w() const { return r_ - x_; }
    int h() const { return t_ - y_; }
    void x(int v) { x_ = v; }
    void y(int v) { y_ = v; }
    void r(int v) { r_ = v; }
    void t(int v) { t_ = v; }
    void set(int x, int y, int r, int t)
    {
        x_ = x;
        y_ = y;
        r_ = r;
        t_ = t;
    }
    void set(const Box& b) { *this = b; }

    bool is_empty() const { return r_ <= x_ || t_ <= y_; }
    bool empty() const { return is_empty(); }
    bool contains(int px, int py) const { return px >= x_ && px < r_ && py >= y_ && py < t_; }
    bool contains(const Box& b) const { return b.is_empty() || (b.x_ >= x_ && b.r_ <= r_ && b.y_ >= y_ && b.t_ <= t_); }

    // In place; an empty result keeps r >= x and t >= y.
    void intersect(const Box& b)
    {
        x_ = std::max(x_, b.x_);
        y_ = std::max(y_, b.y_);
        r_ = std::max(x_, std::min(r_, b.r_));
        t_ = std::max(y_, std::min(t_, b.t_));
    }
    static Box intersection(Box a, const Box& b)
    {
        a.intersect(b);
        return a;
    }
    // Smallest box holding both; an empty box adds nothing.
    void merge(const Box& b)
    {
        if (b.is_empty())
            return;
        if (is_empty()) {
            *this = b;
            return;
        }
        x_ = std::min(x_, b.x_);
        y_ = std::min(y_, b.y_);
        r_ = std::max(r_, b.r_);
        t_ = std::max(t_, b.t_);
    }
    void pad(int n)
    {
        x_ -= n;
        y_ -= n;
        r_ += n;
        t_ += n;
    }
    // Clamp a coordinate into the box (empty boxes give x / y).
    int clampx(int v) const { return is_empty() ? x_ : std::min(std::max(v, x_), r_ - 1); }
    int clampy(int v) const { return is_empty() ? y_ : std::min(std::max(v, y_), t_ - 1); }

    bool operator==(const Box& o) const { return x_ == o.x_ && y_ == o.y_ && r_ == o.r_ && t_ == o.t_; }
    bool operator!=(const Box& o) const { return !(*this == o); }

private:
    int x_ = 0, y_ = 0, r_ = 0, t_ = 0;
};

} // namespace Image
} // namespace Norv
