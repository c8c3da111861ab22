#include <Norv/Image/Executable.h>
#include <Norv/Image/Op.h>

namespace Norv {
namespace Image {

const std::set<int>& Executable::executeViews() const {
  static const std::set<int> mainView{1};
  return mainView;
}

bool execute(Executable& exe, int first, int last) {
  Op* op = exe.op();
  exe.beginExecution();
  bool ok = true;
  for (int f = first; f <= last && ok; ++f) {
    for (int view : exe.executeViews()) {
      if (op && (op->cancelled() || op->aborted())) {
        ok = false;
        break;
      }
      OutputContext ctx = op ? op->outputContext() : OutputContext();
      ctx.setFrame(f);
      ctx.setView(view);
      if (op) op->setOutputContext(ctx);
      if (exe.skipFrame(ctx)) continue;
      if (op) op->validate(true);
      exe.executeFrame();
      if (op && op->hasError()) {
        ok = false;
        break;
      }
    }
  }
  exe.endExecution(); // always, also after a cancel or an error
  return ok && !(op && (op->cancelled() || op->hasError()));
}

} // namespace Image
} // namespace Norv
