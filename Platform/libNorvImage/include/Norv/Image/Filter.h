#pragma once
// Resample filters of the host: a small list of separable kernels that
// Iop::sample uses and the filter knob (kind 15) picks from. Pixel i covers
// [i, i + 1), so its centre is i + 0.5. Kernels are given in input pixels
// for a footprint of one pixel; Iop::sample stretches them over wider ones.
namespace Norv {
namespace Image {

class Filter {
public:
    enum Type : int { Impulse = 0, Cubic = 1, Linear = 2 };
    static constexpr int typeCount = 3;
    // Knob items in type order, null-terminated.
    static const char* const* names();

    // Type 1 (Cubic) is the host's default filter.
    explicit Filter(int type = Cubic) { setType(type); }
    int type() const { return type_; }
    // Out-of-range types become Cubic.
    void setType(int type);
    // Called before sampling (validation); nothing to prepare for these kernels.
    void initialize() {}
    // Half-width of the kernel's support in input pixels at scale 1.
    float support() const;
    // Kernel weight at distance d (input pixels at scale 1) from the sample point.
    float weight(float d) const;

private:
    int type_ = Cubic;
};

} // namespace Image
} // namespace Norv
