// A rectilinear view cut out of a lat-long image on the CPU, drawn into the
// input's own pixel frame: the box of the output shows the undistorted view,
// the rest is black (or the mapping continued). Each track reads its
// patterns through one of these; it is also a node of its own.
//
// View units: one unit is one radian of longitude at the input's scale (a
// pixel offset d is d * 2 pi / W units); fieldOfView is the distance of the
// view plane in those units, 0 chooses it from the box.
#pragma once

#include <Norv/Image/Filter.h>
#include <Norv/Image/Iop.h>

#include <memory>
#include <mutex>
#include <string>

namespace Quennel {
namespace Research {

class SphericalToPerspectiveIop : public Norv::Image::Iop {
public:
    explicit SphericalToPerspectiveIop(Norv::Image::Node* node);
    ~SphericalToPerspectiveIop() override;

    static const char* registeredClassName() { return "SphericalToPerspective"; }
    static const char* helpBody();

    void _validate(bool for_real) override;
    void knobs(Norv::Image::Knob_Callback f) override;
    const char* node_help() const override { return helpBody(); }
    const char* Class() const override { return registeredClassName(); }
    void _request(int x, int y, int r, int t, Norv::Image::ChannelSet channels, int count) override;
    void engine(int y, int x, int r, Norv::Image::ChannelSet channels, Norv::Image::Row& row) override;
    void in_channels(int input, Norv::Image::ChannelSet& channels) const override;

    // The view distance for the current knobs: fieldOfView, or from the box.
    float viewDistance() const;

    // The input pixels a black-outside view reads, with the sample position
    // of every pixel of its box: made once per validation and input hash, so
    // that a small view reads a small part of the input, not all of it; the
    // positions are kept while the view's geometry stays and its box lies
    // within theirs, the pixels while the input's hash stays too.
    struct SourceWindow;
    struct WindowPositions;

    float fieldOfView = 0;
    float viewingDirection[2] = {0, 0};
    float viewingExtent[4] = {0, 0, 0, 0};
    float viewingPadding = 0;
    bool blackOutside = true;
    // One filter per object: a shared one would change under other views'
    // samples when one view's knob is edited.
    Norv::Image::Filter filter;

private:
    // The window over the requested part of the padded extent, or all of it;
    // padded, when given, gets paddedBox's x0, y0, x1, y1 (x1 < x0 for none).
    std::shared_ptr<const SourceWindow> sourceWindow(Norv::Image::Iop* in, bool whole = false, int* padded = nullptr);
    // The padded extent inside the output box; false when empty or too large for a window.
    bool paddedBox(int& x0, int& y0, int& x1, int& y1) const;

    std::mutex windowMutex_;
    std::shared_ptr<const SourceWindow> window_;
    bool windowStale_ = true;
};

Norv::Image::Op* buildSphericalToPerspective(Norv::Image::Node* node);

// Views sample four pixels at a time where the processor can (the same
// bits); off, every pixel goes through the one-pixel sampler. For tests.
void setWideViewSampling(bool on);

// Longitude (0-360) and latitude (-90-90) in degrees of an input pixel
// position, over the format of input 0 of op's first operator; 0, 0 when
// any of those is missing.
void pixelToLatLong(Norv::Image::Op* op, double x, double y, double& longitude, double& latitude);
// A position (px, py) in the view of a track centred at (cx, cy) with view
// distance distance, back in lat-long pixels of iop's box; 0, 0 without iop.
void latLongFromViewOffset(Norv::Image::Iop* iop, double px, double py, float cx, float cy, float distance, float& x,
                           float& y);
// A track's view in double precision: view pixel positions (pixel indices,
// as the view's rows and columns and a pattern's pixels count them) to
// lat-long positions (pixel corners at integers) and back, for the view
// centred on (cx, cy) with view distance `distance` over iop's box.
class TrackViewGeometry {
public:
    TrackViewGeometry(Norv::Image::Iop* iop, double cx, double cy, double distance);
    // The lat-long position a view pixel shows, x in [0, width); false
    // without an image.
    bool toFrame(double px, double py, double& x, double& y) const;
    // The view pixel that shows a lat-long position; false behind the view.
    bool toView(double x, double y, double& px, double& py) const;
    // An image one pixel wide or high has no sphere to look at: half a
    // pixel is a quarter turn or more, so its views map as the frame's
    // pixels do.
    bool plain() const { return width_ > 0 && height_ > 0 && (width_ < 2 || height_ < 2); }

private:
    int width_ = 0, height_ = 0;
    double cx_, cy_, distance_;
    double rotation_[3][3] = {};
};

// 2m / tan(2m) for the largest half-angle m of the box about (cx, cy) in
// iop's box; 1 without iop. m is kept below pi / 4, and 0 gives the limit 1.
float fieldOfViewForBox(Norv::Image::Iop* iop, float cx, float cy, float x0, float y0, float x1, float y1);
// Longitude (returned too) and latitude in radians of a direction.
float directionToLatLong(float x, float y, float z, float& longitude, float& latitude);

} // namespace Research
} // namespace Quennel
