#pragma once
// Marks an operator object as in use so that Node::op never moves it to
// another output context while a validate, request or fetch runs on it.
#include <Norv/Image/Op.h>

namespace Norv {
namespace Image {

// While alive, op (may be null) is in use, and so is every object this
// thread gets from Node::op until the thread's outermost OpUse ends: a
// render keeps the inputs it looked up at their contexts.
class OpUse {
public:
    explicit OpUse(Op* op);
    ~OpUse();
    OpUse(const OpUse&) = delete;
    OpUse& operator=(const OpUse&) = delete;

    // Called by Node::op under the node's lock for the object it hands out.
    static void holdForThisThread(Op& op);

private:
    Op* op_;
};

} // namespace Image
} // namespace Norv
