#pragma once
// Node-less affine transform of input 0: output point p shows the input at
// matrix^-1 * p (column vectors, pixel centres at +0.5). Plug-ins build it with
// `new Transform(nullptr)`, connect input 0 with set_input and post-multiply
// matrix() (for example matrix().scale(0.5f, 0.5f, 1) halves).
//
// Resampling: each output pixel averages the input over its footprint, a box
// as wide as the inverse map stretches one output pixel and never narrower
// than one input pixel. A magnification is therefore bilinear, and a halving
// averages 2 x 2 blocks instead of skipping pixels. Input pixels outside the
// input's box do not take part (edges keep their level). The output box is
// the bounding box of the transformed input box.
#include <Norv/Image/Iop.h>
#include <Norv/Image/Matrix4.h>

namespace Norv {
namespace Image {

class Transform : public Iop {
public:
    explicit Transform(Node* node) : Iop(node) {}
    const char* Class() const override { return "Transform"; }
    const char* node_help() const override { return "Affine transform of input 0."; }

    Matrix4& matrix() { return matrix_; }
    const Matrix4& matrix() const { return matrix_; }

    void _validate(bool for_real) override;
    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override;
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;

private:
    // Input-space bounding box of the output area x..r, y..t.
    Box inputArea(int x, int y, int r, int t) const;

    Matrix4 matrix_;
    Matrix4 inverse_;
    bool singular_ = false;
    float footX_ = 1, footY_ = 1; // footprint width and height in input pixels
};

} // namespace Image
} // namespace Norv
