#pragma once
// Resampling filters for Iop::sample and the filter knob (kind 15). A filter
// weighs input pixels by their distance from the sample centre in units of
// half the footprint (never less than half a pixel): a box covers the
// footprint, a triangle and the cubic reach one footprint further.
namespace Norv {
namespace Image {

class Filter {
public:
    // Menu order of the filter knob.
    enum Type { Impulse = 0, Box = 1, Triangle = 2, Cubic = 3 };
    static const char* const names[]; // "impulse", "box", "triangle", "cubic", null

    explicit Filter(int type = Cubic) : type_(type) {}
    int type() const { return type_; }
    void type(int t) { type_ = t; }
    // Weight at distance d (footprint units); 0 outside support().
    float weight(float d) const;
    // Half width of the kernel in footprint units.
    float support() const;

private:
    int type_;
};

} // namespace Image
} // namespace Norv
