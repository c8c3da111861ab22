#pragma once
// Operators that run over a frame range (analysis passes) also derive from
// Executable and answer Op::executable() with it. The driver: begin; for each
// frame and each view of executeViews(): set the op's output context, unless
// skipFrame(ctx): validate, executeFrame(); then endExecution, always (also
// after a cancel).
#include <Norv/Image/OutputContext.h>

#include <functional>
#include <set>

namespace Norv {
namespace Image {

class Op;

class Executable {
public:
    explicit Executable(Op* op) : op_(op) {}
    virtual ~Executable() = default;
    Op* op() const { return op_; }

    virtual void beginExecution() {}
    virtual void executeFrame() = 0;
    virtual void endExecution() {}
    virtual bool skipFrame(const OutputContext&) { return false; }
    virtual const std::set<int>& executeViews() const;
    virtual int execFrameMode() const { return 0; }
    virtual bool isWrite() const { return false; }
    // Opaque hooks; the driver does not call them.
    virtual bool hookAfterExecuteFrame() { return true; }
    virtual bool hookAfterEndExecution() { return false; }

private:
    Op* op_;
};

// Runs the driver above over frames first..last. Returns false when the op
// reported an error or was cancelled.
bool execute(Executable& exe, int first, int last);
// The same, reporting after each frame (skipped or not): the frame, how many
// frames are done and how many there are.
using ExecuteProgress = std::function<void(int frame, int done, int total)>;
bool execute(Executable& exe, int first, int last, const ExecuteProgress& progress);

} // namespace Image
} // namespace Norv
