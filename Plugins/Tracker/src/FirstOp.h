// The first operator object of an operator's node (the op itself when it
// has no node).
#pragma once

#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

namespace Quennel {
namespace Research {

inline Norv::Image::Op* firstOperatorOf(const Norv::Image::Op* op)
{
    if (!op)
        return nullptr;
    if (Norv::Image::Node* n = op->node())
        return n->firstOp();
    return const_cast<Norv::Image::Op*>(op);
}

} // namespace Research
} // namespace Quennel
