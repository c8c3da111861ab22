#pragma once
// Where an operator is asked for output: frame, view, and proxy scaling.
//
// Views belong to the script and are shared by every node: index 0 is not a
// usable view (its name is ""), view 1 is "main". The host replaces the list
// with setViews when it loads a script; create_view appends.
#include <Norv/Image/Hash.h>

#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Matrix4;

class OutputContext {
public:
    OutputContext() = default;
    OutputContext(double frame, int view) : frame_(frame), view_(view) {}

    double frame() const { return frame_; }
    void setFrame(double f) { frame_ = f; }
    void frame(double f) { frame_ = f; }
    int view() const { return view_; }
    void setView(int v) { view_ = v; }
    void view(int v) { view_ = v; }

    // Two host flags (ours: proxy on / proxy locked), then proxy scale and
    // translation (defaults 1, 1, 0, 0).
    int proxyFlag(int i) const { return flags_[i & 1]; }
    void setProxyFlag(int i, int v) { flags_[i & 1] = v; }
    float scaleX() const { return scaleX_; }
    float scaleY() const { return scaleY_; }
    float translateX() const { return translateX_; }
    float translateY() const { return translateY_; }
    void setProxyScale(float sx, float sy)
    {
        scaleX_ = sx;
        scaleY_ = sy;
    }
    void setProxyTranslate(float tx, float ty)
    {
        translateX_ = tx;
        translateY_ = ty;
    }
    // Full-size coordinates to proxy coordinates.
    void to_proxy(float& x, float& y) const
    {
        x = x * scaleX_ + translateX_;
        y = y * scaleY_ + translateY_;
    }

    // m followed by the full-size-to-proxy mapping: m * T, T scaling x and y
    // and then translating them, so that m applies to full-size points.
    void to_proxy(Matrix4& m) const;

    void append(Hash& h) const;
    bool operator==(const OutputContext& o) const;
    bool operator!=(const OutputContext& o) const { return !(*this == o); }

    // Script views. Thread-safe.
    static int viewcount();                   // including index 0
    static std::string viewname(int view);    // "" when out of range
    static int lookup_view(const char* name); // index or -1
    static int lookup_view(const std::string& name) { return lookup_view(name.c_str()); }
    static int create_view(const char* name); // existing index, or appended
    // Replace views 1..n (index 0 stays). An empty list leaves just "main".
    static void setViews(const std::vector<std::string>& names);
    static std::vector<std::string> views(); // views 1..n

private:
    double frame_ = 1.0;
    int view_ = 1;
    int flags_[2] = {0, 0};
    float scaleX_ = 1.f, scaleY_ = 1.f, translateX_ = 0.f, translateY_ = 0.f;
};

} // namespace Image
} // namespace Norv
