#include <Tracker/SphericalToPerspectiveIop.h>

#include "FirstOp.h"

#include <Base/qnAngles.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Research {

using Base::kHalfPiF;
using Base::kPiF;
using Base::kTwoPiF;

namespace {

// Half-angles of a box around its centre make the view look away from the
// direction at 45 degrees; keep them short of it.
constexpr float kMaxHalfAngle = 0.99f * kPiF / 4.0f;

struct ViewRotation {
    float m[3][3];
    // R = Ry(yaw) * Rx(-pitch).
    ViewRotation(float yaw, float pitch)
    {
        const float cy = std::cos(yaw), sy = std::sin(yaw);
        const float cp = std::cos(-pitch), sp = std::sin(-pitch);
        // Ry * Rx with Rx rows (1,0,0), (0,c,-s), (0,s,c).
        m[0][0] = cy;
        m[0][1] = sy * sp;
        m[0][2] = sy * cp;
        m[1][0] = 0;
        m[1][1] = cp;
        m[1][2] = -sp;
        m[2][0] = -sy;
        m[2][1] = cy * sp;
        m[2][2] = cy * cp;
    }
    void apply(float x, float y, float z, float out[3]) const
    {
        for (int i = 0; i < 3; ++i)
            out[i] = m[i][0] * x + m[i][1] * y + m[i][2] * z;
    }
};

// m / tan(2m), with its limit 0.5 at m = 0.
float autoDistance(float m)
{
    if (m <= 0.0f)
        return 0.5f;
    return m / std::tan(2.0f * m);
}

// In the view's single precision, or in double for fieldOfViewForBox.
template <typename T> T largestHalfAngle(T cx, T cy, T x0, T y0, T x1, T y1, T W, T H)
{
    const T pi = static_cast<T>(Base::kPi);
    const T right = std::max(T(0), x1 - cx) / W * (2 * pi);
    const T top = std::max(T(0), y1 - cy) / H * pi;
    const T bottom = std::max(T(0), cy - y0) / H * pi;
    const T left = std::max(T(0), cx - x0) / W * (2 * pi);
    const T m = std::max(std::max(right, top), std::max(bottom, left));
    return std::min(std::max(m, T(0)), static_cast<T>(kMaxHalfAngle));
}

// An edge of the padded view box, truncated toward zero. Far edges stop at a
// billion pixels so that a box's width still fits an int (the host then
// refuses the size instead of wrapping it); an edge that is not a number
// leaves the box's own edge.
int paddedEdge(float edge, int own)
{
    constexpr double kFarthest = 1e9;
    if (std::isnan(edge))
        return own;
    return static_cast<int>(std::max(-kFarthest, std::min(kFarthest, static_cast<double>(edge))));
}

} // namespace

SphericalToPerspectiveIop::SphericalToPerspectiveIop(Norv::Image::Node* node) : Iop(node) {}

SphericalToPerspectiveIop::~SphericalToPerspectiveIop() = default;

const char* SphericalToPerspectiveIop::helpBody()
{
    return "Performs a simple, non-GPU transform from equirectangular to rectilinear for the supplied input at the "
           "given boundaries.";
}

void SphericalToPerspectiveIop::knobs(Norv::Image::Knob_Callback f)
{
    Norv::Image::XY_knob(f, viewingDirection, "viewingDirection", "Viewing direction");
    Norv::Image::Tooltip(f, "Set the viewing direction moving the point handle.");
    Norv::Image::BBox_knob(f, viewingExtent, "viewingExtent", "Viewing bounds");
    Norv::Image::Tooltip(f, "Set the viewing bounds.");
    Norv::Image::Float_knob(f, &viewingPadding, "viewingPadding", "Viewing padding");
    Norv::Image::Float_knob(f, &fieldOfView, "fieldOfView", "Field of view");
    Norv::Image::Bool_knob(f, &blackOutside, "blackOutside", "Black outside");
    Norv::Image::Text_knob(f, " ");
    Norv::Image::Filter_knob(f, &filter, "resampleType", "Filter");
    Norv::Image::Tooltip(f, "Set the image resample filter type.");
    Norv::Image::Text_knob(f, " ");
}

void SphericalToPerspectiveIop::_validate(bool for_real)
{
    Iop::_validate(for_real);
    filter.initialize();
    // A negative distance puts the view plane behind the eye: the picture
    // would look away from the viewing direction.
    if (!(fieldOfView >= 0.0f)) {
        error("fieldOfView is %g: the field of view is 0 (chosen from the viewing bounds) or a positive distance",
              static_cast<double>(fieldOfView));
        return;
    }
    const float pad = viewingPadding;
    const int x = std::min(info_.x(), paddedEdge(viewingExtent[0] - pad, info_.x()));
    const int y = std::min(info_.y(), paddedEdge(viewingExtent[1] - pad, info_.y()));
    const int r = std::max(info_.r(), paddedEdge(viewingExtent[2] + pad, info_.r()));
    const int t = std::max(info_.t(), paddedEdge(viewingExtent[3] + pad, info_.t()));
    info_.set(x, y, r, t);
}

void SphericalToPerspectiveIop::_request(int, int, int, int, Norv::Image::ChannelSet channels, int count)
{
    in_channels(0, channels);
    if (Norv::Image::Iop* in = iop(0))
        in->request(in->info().x(), in->info().y(), in->info().r(), in->info().t(), channels, count * 2);
}

void SphericalToPerspectiveIop::in_channels(int, Norv::Image::ChannelSet&) const {}

float SphericalToPerspectiveIop::viewDistance() const
{
    if (fieldOfView != 0.0f)
        return fieldOfView;
    Norv::Image::Iop* in = iop(0);
    if (!in)
        return 0.5f;
    const float W = static_cast<float>(in->info().r() - in->info().x());
    const float H = static_cast<float>(in->info().t() - in->info().y());
    if (W <= 0 || H <= 0)
        return 0.5f;
    return autoDistance(largestHalfAngle(viewingDirection[0], viewingDirection[1], viewingExtent[0], viewingExtent[1],
                                         viewingExtent[2], viewingExtent[3], W, H));
}

void SphericalToPerspectiveIop::engine(int y, int x, int r, Norv::Image::ChannelSet channels, Norv::Image::Row& row)
{
    const float pad = viewingPadding;
    Norv::Image::Iop* in = iop(0);
    if (!in || (blackOutside && (y < viewingExtent[1] - pad || y > viewingExtent[3] + pad))) {
        row.erase(channels);
        return;
    }
    const float W = static_cast<float>(in->info().r() - in->info().x());
    const float H = static_cast<float>(in->info().t() - in->info().y());
    if (W <= 0 || H <= 0) {
        row.erase(channels);
        return;
    }
    const float s = kTwoPiF / W;
    const float yaw = viewingDirection[0] * s;
    const float pitch = (viewingDirection[1] - H / 2) * kPiF / H;
    const float X = viewDistance();
    const ViewRotation R(yaw, pitch);
    Norv::Image::InterestRatchet ratchet;
    Norv::Image::Pixel pixel;
    pixel.interestRatchet = &ratchet;
    pixel.channels = channels;
    for (int i = x; i < r; ++i) {
        if (blackOutside && (i < viewingExtent[0] - pad || i > viewingExtent[2] + pad)) {
            for (Norv::Image::Channel c : channels)
                row.writable(c)[i] = 0.0f;
            continue;
        }
        const float N = (i - viewingDirection[0]) * s;
        const float M = (y - viewingDirection[1]) * s;
        float v[3];
        R.apply(N, M, X, v);
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const float latitude = len > 0 ? std::asin(v[1] / len) : 0.0f;
        const float longitude = static_cast<float>(
            std::fmod(std::atan2(static_cast<double>(v[0]), static_cast<double>(v[2])) + Base::kTwoPi, Base::kTwoPi));
        const float sx = longitude * W / kTwoPiF + 0.5f;
        const float sy = (latitude + kHalfPiF) * H / kPiF + 0.5f;
        in->sample(sx, sy, 1.0f, 1.0f, &filter, pixel);
        for (Norv::Image::Channel c : channels)
            row.writable(c)[i] = pixel[c];
    }
}

Norv::Image::Op* buildSphericalToPerspective(Norv::Image::Node* node) { return new SphericalToPerspectiveIop(node); }

void pixelToLatLong(Norv::Image::Op* op, double x, double y, double& longitude, double& latitude)
{
    longitude = 0;
    latitude = 0;
    auto* first = dynamic_cast<Norv::Image::Iop*>(firstOperatorOf(op));
    Norv::Image::Iop* in = first ? first->iop(0) : nullptr;
    if (!in)
        return;
    if (!in->valid())
        in->validate(true);
    const Norv::Image::Format& F = in->format();
    const double w = F.r() - F.x(), h = F.t() - F.y();
    if (w == 0 || h == 0)
        return;
    longitude = std::fmod((x - F.x()) / w * 360.0 + 360.0, 360.0);
    latitude = (y - F.y()) / h * 180.0 - 90.0;
}

void latLongFromViewOffset(Norv::Image::Iop* iop, double px, double py, float cx, float cy, float distance, float& x,
                           float& y)
{
    x = 0;
    y = 0;
    if (!iop)
        return;
    const float W = static_cast<float>(iop->info().r() - iop->info().x());
    const float H = static_cast<float>(iop->info().t() - iop->info().y());
    if (W <= 0 || H <= 0)
        return;
    const float s = kTwoPiF / W;
    const ViewRotation R(cx * s, (cy - H / 2) * kPiF / H);
    float v[3];
    R.apply(static_cast<float>((px - cx) * s), static_cast<float>((py - cy) * s), distance, v);
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len == 0)
        return;
    x = static_cast<float>(
        std::fmod(std::atan2(static_cast<double>(v[0]), static_cast<double>(v[2])) + Base::kTwoPi, Base::kTwoPi) * W /
        Base::kTwoPi);
    y = (std::asin(v[1] / len) + kHalfPiF) * H / kPiF;
}

float fieldOfViewForBox(Norv::Image::Iop* iop, float cx, float cy, float x0, float y0, float x1, float y1)
{
    if (!iop)
        return 1.0f;
    const float W = static_cast<float>(iop->info().r() - iop->info().x());
    const float H = static_cast<float>(iop->info().t() - iop->info().y());
    if (W <= 0 || H <= 0)
        return 1.0f;
    const double m = largestHalfAngle<double>(cx, cy, x0, y0, x1, y1, W, H);
    if (m <= 0)
        return 1.0f;
    return static_cast<float>(2.0 * m / std::tan(2.0 * m));
}

float directionToLatLong(float x, float y, float z, float& longitude, float& latitude)
{
    const float n = std::sqrt(x * x + y * y + z * z);
    if (n != 0) {
        x /= n;
        y /= n;
        z /= n;
    }
    latitude = std::asin(y);
    longitude = std::atan2(x, -z);
    return longitude;
}

} // namespace Research
} // namespace Quennel
