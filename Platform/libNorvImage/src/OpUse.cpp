#include "OpUse.h"

#include "KnobInternal.h"

#include <unordered_set>
#include <vector>

namespace Norv {
namespace Image {

namespace {
struct ThreadUses {
    int depth = 0;
    std::vector<Op*> held;           // got from Node::op inside the outermost use
    std::unordered_set<Op*> heldSet; // the same, for a look-up that long graphs can afford
};
thread_local ThreadUses threadUses;
} // namespace

OpUse::OpUse(Op* op) : op_(op)
{
    if (op_)
        ++OpAccess::uses(*op_);
    ++threadUses.depth;
}

OpUse::~OpUse()
{
    if (op_)
        --OpAccess::uses(*op_);
    if (--threadUses.depth > 0)
        return;
    for (Op* op : threadUses.held)
        --OpAccess::uses(*op);
    threadUses.held.clear();
    threadUses.heldSet.clear();
}

void OpUse::holdForThisThread(Op& op)
{
    ThreadUses& t = threadUses;
    if (t.depth == 0 || !t.heldSet.insert(&op).second)
        return;
    ++OpAccess::uses(op);
    t.held.push_back(&op);
}

} // namespace Image
} // namespace Norv
