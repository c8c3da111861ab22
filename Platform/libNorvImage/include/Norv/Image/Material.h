#pragma once
// Material operators: image operators that pass input 0's pixels through and
// are recognised by their class name when a renderer reads a material graph.
// Their knobs and inputs belong to each class.
#include <Norv/Image/Iop.h>

namespace Norv {
namespace Image {

class Material : public Iop {
public:
    explicit Material(Node* node) : Iop(node) {}
    int minimum_inputs() const override { return 1; }
    void _validate(bool for_real) override;
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;
};

} // namespace Image
} // namespace Norv
