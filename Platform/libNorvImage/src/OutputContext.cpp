/*
 * Compares, hashes and maps an output context, and keeps the process-wide list of view names.
 * Node::opLocked() picks ops by operator==, and Op::computeHash() mixes in append(). The static
 * view functions share one list under one mutex, where a view's number is its index and slot 0 is
 * a placeholder.
 */
#include <Norv/Image/OutputContext.h>
#include <Norv/Image/Matrix4.h>

#include <mutex>

namespace Norv {
namespace Image {

namespace {

struct ViewList {
    std::mutex mutex;
    std::vector<std::string> names{"", "main"}; // index 0 is no usable view
};

ViewList& viewList()
{
    static ViewList v;
    return v;
}

} // namespace

void OutputContext::to_proxy(Matrix4& m) const
{
    Matrix4 t;
    // Matrix products depend on order, so swapping these two calls, or the sides of m * t, would
    // give a different mapping.
    t.translate(translateX_, translateY_, 0.f);
    t.scale(scaleX_, scaleY_, 1.f);
    m = m * t;
}

// Must cover the same fields as operator==; otherwise two contexts that compare unequal could give
// an op the same hash.
void OutputContext::append(Hash& h) const
{
    h.append(frame_);
    h.append(view_);
    h.append(flags_[0]);
    h.append(flags_[1]);
    h.append(scaleX_);
    h.append(scaleY_);
    h.append(translateX_);
    h.append(translateY_);
}

bool OutputContext::operator==(const OutputContext& o) const
{
    // Exact comparison without tolerance, so even a tiny difference in scale makes another
    // context.
    return frame_ == o.frame_ && view_ == o.view_ && flags_[0] == o.flags_[0] && flags_[1] == o.flags_[1] &&
           scaleX_ == o.scaleX_ && scaleY_ == o.scaleY_ && translateX_ == o.translateX_ && translateY_ == o.translateY_;
}

// Counts slot 0 too, so the starting list gives 2.
int OutputContext::viewcount()
{
    ViewList& v = viewList();
    std::lock_guard<std::mutex> g(v.mutex);
    return static_cast<int>(v.names.size());
}

std::string OutputContext::viewname(int view)
{
    ViewList& v = viewList();
    std::lock_guard<std::mutex> g(v.mutex);
    if (view < 0 || view >= static_cast<int>(v.names.size()))
        return std::string();
    return v.names[view];
}

int OutputContext::lookup_view(const char* name)
{
    if (!name || !*name)
        return -1;
    ViewList& v = viewList();
    std::lock_guard<std::mutex> g(v.mutex);
    for (size_t i = 1; i < v.names.size(); ++i)
        if (v.names[i] == name)
            return static_cast<int>(i);
    return -1;
}

// Search and insert share one lock, so two threads asking for the same new name get the same
// index.
int OutputContext::create_view(const char* name)
{
    if (!name || !*name)
        return -1;
    ViewList& v = viewList();
    std::lock_guard<std::mutex> g(v.mutex);
    for (size_t i = 1; i < v.names.size(); ++i)
        if (v.names[i] == name)
            return static_cast<int>(i);
    v.names.emplace_back(name);
    return static_cast<int>(v.names.size() - 1);
}

void OutputContext::setViews(const std::vector<std::string>& names)
{
    ViewList& v = viewList();
    std::lock_guard<std::mutex> g(v.mutex);
    // Rebuilds from the placeholder: {"", "left", "right"} makes left 1 and right 2. Numbers
    // obtained earlier may now mean other views.
    v.names.assign(1, std::string());
    for (const std::string& n : names)
        if (!n.empty())
            v.names.push_back(n);
    if (v.names.size() == 1)
        v.names.emplace_back("main");
}

std::vector<std::string> OutputContext::views()
{
    ViewList& v = viewList();
    std::lock_guard<std::mutex> g(v.mutex);
    // Slot 0 is present in each state of the list, so begin() + 1 is valid; element 0 of the
    // result is view 1.
    return std::vector<std::string>(v.names.begin() + 1, v.names.end());
}

} // namespace Image
} // namespace Norv
