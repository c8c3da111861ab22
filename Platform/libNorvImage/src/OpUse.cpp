#include "OpUse.h"

#include "KnobInternal.h"

#include <algorithm>
#include <vector>

namespace Norv {
namespace Image {

namespace {
struct ThreadUses {
  int depth = 0;
  std::vector<Op*> held; // got from Node::op inside the outermost use
};
thread_local ThreadUses threadUses;
} // namespace

OpUse::OpUse(Op* op) : op_(op) {
  if (op_) ++OpAccess::uses(*op_);
  ++threadUses.depth;
}

OpUse::~OpUse() {
  if (op_) --OpAccess::uses(*op_);
  if (--threadUses.depth > 0) return;
  for (Op* op : threadUses.held) --OpAccess::uses(*op);
  threadUses.held.clear();
}

void OpUse::holdForThisThread(Op& op) {
  ThreadUses& t = threadUses;
  if (t.depth == 0 || std::find(t.held.begin(), t.held.end(), &op) != t.held.end()) return;
  ++OpAccess::uses(op);
  t.held.push_back(&op);
}

} // namespace Image
} // namespace Norv
