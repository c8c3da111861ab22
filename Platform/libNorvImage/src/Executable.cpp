#include <Norv/Image/Executable.h>
#include <Norv/Image/Op.h>

namespace Norv {
namespace Image {

const std::set<int>& Executable::executeViews() const {
  static const std::set<int> mainView{1};
  return mainView;
}

namespace {

// The frames and views of one pass; false once the op was stopped or failed.
bool runFrames(Executable& exe, int first, int last, const ExecuteProgress& progress) {
  Op* op = exe.op();
  // Counted wider than the frames, so that a range ending at the largest int ends.
  for (long long f = first; f <= last; ++f) {
      for (int view : exe.executeViews()) {
          if (op && (op->cancelled() || op->aborted()))
              return false;
          OutputContext ctx = op ? op->outputContext() : OutputContext();
          ctx.setFrame(double(f));
          ctx.setView(view);
          if (op) op->setOutputContext(ctx);
      if (exe.skipFrame(ctx)) continue;
      if (op) op->validate(true);
      exe.executeFrame();
      if (op && op->hasError()) return false;
    }
    // A frame cut short by a stop is not done: the progress would claim it.
    if (op && (op->cancelled() || op->aborted()))
        return false;
    if (progress)
        progress(int(f), int(f - first + 1), int((long long)last - first + 1));
  }
  return true;
}

} // namespace

bool execute(Executable& exe, int first, int last) { return execute(exe, first, last, {}); }

bool execute(Executable& exe, int first, int last, const ExecuteProgress& progress) {
  Op* op = exe.op();
  exe.beginExecution();
  bool ok;
  try {
    ok = runFrames(exe, first, last, progress);
  } catch (...) {
    exe.endExecution(); // an exception out of a frame still ends the pass
    throw;
  }
  exe.endExecution(); // always, also after a cancel or an error
  return ok && !(op && (op->cancelled() || op->hasError()));
}

} // namespace Image
} // namespace Norv
