#include "TrackPlacement.h"

#include <Tracker/Tracker4Iop.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Quennel {
namespace Research {

namespace {

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A cell that is not a number, or one a billion pixels out.
std::string farProblem(double v)
{
    if (!std::isfinite(v))
        return number(v) + " is not a number of pixels";
    if (std::fabs(v) > kFarthestTrackPixel)
        return number(v) + " is beyond a billion pixels";
    return std::string();
}

std::string offImage(const std::string& what, double v, int size)
{
    return what + " " + number(v) + " is off the image (0 to " + std::to_string(size) + ")";
}

} // namespace

int pixelInt(double v)
{
    if (std::isnan(v))
        return 0;
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::min(hi, std::max(lo, v)));
}

void latLongExtent(Norv::Image::Iop* in, int& width, int& height)
{
    width = height = 0;
    if (!in)
        return;
    in->validate(true);
    width = std::max(0, in->info().r() - in->info().x());
    height = std::max(0, in->info().t() - in->info().y());
}

void ontoLatLong(Norv::Image::Iop* in, double& x, double& y)
{
    int width = 0, height = 0;
    latLongExtent(in, width, height);
    if (width <= 0 || height <= 0 || !std::isfinite(x) || !std::isfinite(y))
        return;
    const double inside = x - std::floor(x / width) * width;
    // A value a hair below 0 comes to the width, in the cells' floats too.
    x = inside < width && static_cast<float>(inside) < static_cast<float>(width) ? inside : 0.0;
    y = std::min(std::max(y, 0.0), static_cast<double>(height));
}

namespace {

// A viewer value whose cell, (v - t) / s in floats as the setters compute it, is `cell`
// or lies next to it within [lo, hi] (hiOpen: below hi).
float viewerValue(double cell, float t, float s, double lo, double hi, bool hiOpen)
{
    float v = static_cast<float>(cell * s + t);
    for (int step = 0; step < 8; ++step) {
        const float back = (v - t) / s;
        const bool low = back < lo, high = hiOpen ? !(back < hi) : back > hi;
        if (!low && !high)
            break;
        // Toward the picture: up in cells is up in viewer units when s > 0.
        const bool up = low == (s > 0);
        v = std::nextafter(v, up ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    }
    return v;
}

} // namespace

void ontoLatLongInViewer(Norv::Image::Iop* in, const Norv::Image::OutputContext& ctx, float& x, float& y)
{
    int width = 0, height = 0;
    latLongExtent(in, width, height);
    const float sx = ctx.scaleX(), sy = ctx.scaleY(), tx = ctx.translateX(), ty = ctx.translateY();
    if (width <= 0 || height <= 0 || !(sx != 0) || !(sy != 0))
        return;
    const float xf = (x - tx) / sx, yf = (y - ty) / sy;
    double xw = xf, yw = yf;
    ontoLatLong(in, xw, yw);
    if (xw != xf)
        x = viewerValue(xw, tx, sx, 0.0, width, true);
    if (yw != yf)
        y = viewerValue(yw, ty, sy, 0.0, height, false);
}

std::string trackPlacementProblem(const Norv::Image::KnobTable& table, int row, double frame, int width, int height,
                                  bool keys)
{
    const std::string where =
        "track \"" + table.getText(row, kColName) + "\" (row " + std::to_string(row) + "), column ";
    const auto at = [&](int c) { return table.getValueAt(row, c, frame); };
    const auto name = [&](int c) { return table.columnName(c); };
    for (int c : {int(kColTrackX), int(kColTrackY), int(kColOffsetX), int(kColOffsetY)})
        if (const std::string why = farProblem(at(c)); !why.empty())
            return where + name(c) + ": " + why;
    for (int c = kColPatternX; c < kColSearchX + 4; ++c)
        if (const std::string why = farProblem(at(c)); !why.empty())
            return where + name(c) + ": " + why;

    // The track point and the point its pattern is centred on lie on the
    // image: latitude has no wrap, and the view of a point far beyond the
    // seam is not the point the user placed. Across the seam the offset
    // point is a direction like any other: a track near it, or one tracked
    // across it, has its pattern up to a turn beyond the frame's edge.
    const double x = at(kColTrackX), y = at(kColTrackY);
    if (x < 0 || x > width)
        return where + name(kColTrackX) + ": " + offImage("the track at x", x, width);
    if (y < 0 || y > height)
        return where + name(kColTrackY) + ": " + offImage("the track at y", y, height);
    const double ox = x + at(kColOffsetX), oy = y + at(kColOffsetY);
    if (ox < -double(width) || ox > 2.0 * width)
        return where + name(kColOffsetX) + ": the offset point at x " + number(ox) +
               " is more than a turn off the image (" + std::to_string(-width) + " to " + std::to_string(2 * width) +
               ")";
    if (oy < 0 || oy > height)
        return where + name(kColOffsetY) + ": " + offImage("the offset point at y", oy, height);

    // The pattern fits the image; a larger one only wraps onto itself.
    const double pw = at(kColPatternX + 2) - at(kColPatternX), ph = at(kColPatternX + 3) - at(kColPatternX + 1);
    if (std::round(pw) > width)
        return where + name(kColPatternX + 2) + ": the pattern box is " + number(pw) +
               " pixels wide, wider than the image (" + std::to_string(width) + ")";
    if (std::round(ph) > height)
        return where + name(kColPatternX + 3) + ": the pattern box is " + number(ph) +
               " pixels high, higher than the image (" + std::to_string(height) + ")";
    // An empty or inside-out box matches anywhere with next to no residual,
    // so its keys would wander with a small error.
    if (std::round(pw) < 1)
        return where + name(kColPatternX + 2) + ": the pattern box is " + number(pw) +
               " pixels wide: it holds no pixel to match (at least 1)";
    if (std::round(ph) < 1)
        return where + name(kColPatternX + 3) + ": the pattern box is " + number(ph) +
               " pixels high: it holds no pixel to match (at least 1)";

    // The search margins reach out from the pattern's edges, never into it.
    for (int c = 0; c < 4; ++c) {
        const double v = at(kColSearchX + c);
        if (c < 2 ? v > 0 : v < 0)
            return where + name(kColSearchX + c) + ": " + number(v) +
                   " puts the search box's edge inside the pattern (its margins are 0 or beyond the pattern's edges)";
    }
    const double sw = at(kColSearchX + 2) - at(kColSearchX) + std::max(1.0, pw);
    const double sh = at(kColSearchX + 3) - at(kColSearchX + 1) + std::max(1.0, ph);
    if (sw > kFarthestTrackPixel)
        return where + name(kColSearchX + 2) + ": the search box is " + number(sw) +
               " pixels wide, beyond a billion pixels";
    if (sh > kFarthestTrackPixel)
        return where + name(kColSearchX + 3) + ": the search box is " + number(sh) +
               " pixels high, beyond a billion pixels";

    if (!keys)
        return std::string();
    for (int k = 0, n = table.keyCount(row, kColKeySearchX); k < n; ++k) {
        const double time = table.keyTime(row, kColKeySearchX, k);
        if (!std::isfinite(time) || std::fabs(time) > kFarthestKeyFrame)
            return where + name(kColKeySearchX) + ": a key frame at " + number(time) +
                   " is beyond the frames a key holds (" + number(-kFarthestKeyFrame) + " to " +
                   number(kFarthestKeyFrame) + ")";
        for (int c = kColKeySearchX; c <= kColKeyCentreOffsetY; ++c)
            if (const std::string why = farProblem(table.getValueAt(row, c, time)); !why.empty())
                return where + name(c) + " at frame " + number(time) + ": " + why;
    }
    return std::string();
}

} // namespace Research
} // namespace Quennel
