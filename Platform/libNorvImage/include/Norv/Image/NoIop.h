#pragma once
// Pass-through operator: info, requests, rows, planes and metadata are input
// 0's. Operators that only change metadata or knobs derive from it.
#include <Norv/Image/Iop.h>

namespace Norv {
namespace Image {

class NoIop : public Iop {
public:
    explicit NoIop(Node* node) : Iop(node) {}
    void _validate(bool for_real) override;
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override;
    void fetchPlane(ImagePlane& plane) override;
};

} // namespace Image
} // namespace Norv
