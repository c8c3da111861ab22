/*
 * Keeps one float span per channel, allocated on first write, and hands out pointers shifted by
 * the left edge so that callers index by x. Reading an absent channel gives zeros instead of null.
 */
#include <Norv/Image/Row.h>

#include <algorithm>
#include <cstring>

namespace Norv {
namespace Image {

Row::Row(int x, int r) : x_(x), r_(std::max(x, r)) {}

void Row::range(int x, int r)
{
    x_ = x;
    r_ = std::max(x, r);
    // Frees the spans, so pointers handed out earlier are no longer valid.
    spans_.clear();
    zeros_.reset();
}

float* Row::writable(Channel c)
{
    if (c <= 0 || c > Chan_Max)
        return nullptr;
    if (spans_.size() <= static_cast<size_t>(c))
        spans_.resize(c + 1);
    if (!spans_[c])
        spans_[c] = std::make_unique<float[]>(std::max(r_ - x_, 1)); // zeroed
    // With x_ 10 and r_ 13, p[10] is the first stored float and p[12] the last.
    return spans_[c].get() - x_;
}

bool Row::has(Channel c) const { return c > 0 && static_cast<size_t>(c) < spans_.size() && spans_[c]; }

const float* Row::operator[](Channel c) const
{
    if (has(c))
        return spans_[c].get() - x_;
    if (!zeros_)
        zeros_ = std::make_unique<float[]>(std::max(r_ - x_, 1));
    return zeros_.get() - x_;
}

void Row::erase(Channel c)
{
    if (has(c))
        std::fill_n(spans_[c].get(), r_ - x_, 0.f);
}

void Row::erase(const ChannelSet& channels)
{
    for (Channel c : channels)
        erase(c);
}

void Row::copy(const Row& from, const ChannelSet& channels, int x, int r)
{
    x = std::max({x, x_, from.x_});
    r = std::min({r, r_, from.r_});
    if (r <= x)
        return;
    for (Channel c : channels) {
        float* d = writable(c);
        if (!d)
            continue;
        // A channel the source lacks reads as zeros, which then overwrite the target.
        const float* s = from[c];
        std::memcpy(d + x, s + x, sizeof(float) * (r - x));
    }
}

} // namespace Image
} // namespace Norv
