/*
 * Resamples the input through a matrix with a box filter. _validate must run first: it derives the
 * inverse, the filter footprint and the output box that the other methods read. _request and
 * engine both map output areas back through inputArea, so they allow for the same margin. With no
 * input or a singular matrix the output box is empty and engine leaves its row cleared.
 */
#include <Norv/Image/Transform.h>

#include <Norv/Image/Row.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Norv {
namespace Image {

namespace {

// Length of [a, b) within [lo, hi).
inline float overlap(float a, float b, float lo, float hi) { return std::max(0.f, std::min(b, hi) - std::max(a, lo)); }

} // namespace

void Transform::_validate(bool for_real)
{
    copy_info(0);
    bool ok = true;
    inverse_ = matrix_.inverse(&ok);
    singular_ = !ok;
    Iop* in = iop(0);
    if (!in || singular_ || in->info().is_empty()) {
        info_.set(0, 0, 0, 0);
        if (singular_)
            info_.channels(Mask_None);
        return;
    }
    // Width in input pixels that one output pixel covers, from the linear part of the inverse.
    // Halving gives inverse(0, 0) = 2, so two pixels are averaged. The floor of 1 keeps the window
    // a full pixel wide when enlarging.
    footX_ = std::max(1.f, std::fabs(inverse_(0, 0)) + std::fabs(inverse_(0, 1)));
    footY_ = std::max(1.f, std::fabs(inverse_(1, 0)) + std::fabs(inverse_(1, 1)));
    const Box& b = in->info().box();
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks the right edge and bit 1 the top, so k = 0 to 3 visits the four
        // corners.
        const Vector3 p = matrix_.project(Vector3(float(k & 1 ? b.r() : b.x()), float(k & 2 ? b.t() : b.y()), 0));
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // Tolerate rounding so that a halving of 4 px gives 2, not 3.
    const float eps = 1e-4f;
    info_.set(int(std::floor(x0 + eps)), int(std::floor(y0 + eps)), int(std::ceil(x1 - eps)), int(std::ceil(y1 - eps)));
    (void)for_real;
}

Box Transform::inputArea(int x, int y, int r, int t) const
{
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (int k = 0; k < 4; ++k) {
        const Vector3 p = inverse_.project(Vector3(float(k & 1 ? r : x), float(k & 2 ? t : y), 0));
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    // Grown by the whole footprint although the filter reaches only half of it from a pixel
    // centre, which leaves spare room for rounding.
    return Box(int(std::floor(x0 - footX_)), int(std::floor(y0 - footY_)), int(std::ceil(x1 + footX_)),
               int(std::ceil(y1 + footY_)));
}

void Transform::_request(int x, int y, int r, int t, ChannelSet channels, int count)
{
    Iop* in = iop(0);
    if (!in || singular_)
        return;
    Box want = inputArea(x, y, r, t);
    want.intersect(in->info().box());
    in->request(want, channels, count);
}

void Transform::engine(int y, int x, int r, ChannelSet channels, Row& row)
{
    // Cleared first because the early returns and skipped pixels below leave their samples
    // untouched.
    row.erase(channels);
    Iop* in = iop(0);
    if (!in || singular_ || r <= x)
        return;
    ChannelSet have = channels & in->channels();
    if (have.empty())
        return;
    const Box& ib = in->info().box();
    Box area = inputArea(x, y, r, y + 1);
    area.intersect(ib);
    if (area.is_empty())
        return;

    std::vector<Row> rows;
    rows.reserve(area.h());
    for (int yy = area.y(); yy < area.t(); ++yy) {
        rows.emplace_back(area.x(), area.r());
        in->get(yy, area.x(), area.r(), have, rows.back());
    }
    const std::vector<Channel> chans = have.toVector();
    std::vector<float*> out;
    for (Channel c : chans)
        out.push_back(row.writable(c));
    std::vector<float> wx, wy;
    for (int ox = x; ox < r; ++ox) {
        // The window is centred on the output pixel's centre mapped into the input. When halving,
        // ox = 3 maps 3.5 to 7, the window is 6 to 8, and input pixels 6 and 7 get weight 1 each.
        const Vector3 c = inverse_.project(Vector3(ox + 0.5f, y + 0.5f, 0));
        const float ax = c.x - 0.5f * footX_, bx = c.x + 0.5f * footX_;
        const float ay = c.y - 0.5f * footY_, by = c.y + 0.5f * footY_;
        const int ix0 = std::max(area.x(), int(std::floor(ax))), ix1 = std::min(area.r(), int(std::ceil(bx)));
        const int iy0 = std::max(area.y(), int(std::floor(ay))), iy1 = std::min(area.t(), int(std::ceil(by)));
        if (ix1 <= ix0 || iy1 <= iy0)
            continue;
        wx.assign(ix1 - ix0, 0.f);
        wy.assign(iy1 - iy0, 0.f);
        float sx = 0, sy = 0;
        for (int i = ix0; i < ix1; ++i)
            sx += wx[i - ix0] = overlap(float(i), float(i + 1), ax, bx);
        for (int j = iy0; j < iy1; ++j)
            sy += wy[j - iy0] = overlap(float(j), float(j + 1), ay, by);
        if (!(sx > 0.f) || !(sy > 0.f))
            continue;
        // Divides by the weight really gathered, not by the footprint's area, so pixels whose
        // window hangs over the input's edge do not darken.
        const float norm = 1.f / (sx * sy);
        for (std::size_t k = 0; k < chans.size(); ++k) {
            float sum = 0;
            for (int j = iy0; j < iy1; ++j) {
                const float* src = rows[j - area.y()][chans[k]];
                float line = 0;
                for (int i = ix0; i < ix1; ++i)
                    line += wx[i - ix0] * src[i];
                sum += wy[j - iy0] * line;
            }
            out[k][ox] = sum * norm;
        }
    }
}

} // namespace Image
} // namespace Norv
