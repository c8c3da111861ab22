/*
 * Runs a node's analysis over an inclusive frame range on the calling thread and reports each
 * failure as an exception. Requests it cannot run are refused before any work starts; afterwards
 * an interrupt is looked at first, then success, then the op's own error.
 */
#include "ambrel/Render.h"
#include "ambrel/Scripting.h"
#include "ambrel/UiHooks.h"

#include <Norv/Image/HostServices.h>

#include <Norv/Image/Executable.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

namespace Ambrel {

using namespace Norv::Image;

void executeNode(Node& node, int first, int last, TerminalProgress* progress)
{
    Op* op = node.firstOp();
    Executable* exe = op ? op->executable() : nullptr;
    if (!exe)
        throw RenderError(node.name() + ": a '" + node.Class() + "' node has no analysis to execute");
    if (last < first)
        throw RenderError(node.name() + ": frame range ends before it starts");
    // The analysis runs here, not on a thread of its own: it may call Python,
    // which belongs to this thread.
    refuseGraphsDeeperThanThisStack(node, "an analysis");
    prepareNodes({&node}, hostServices().uiContext());
    op->clearInterrupts();
    op->clearLog();
    // Both ends count: frames 5 to 8 make 4 steps.
    if (progress)
        progress->begin(node.name(), last - first + 1);
    bool ok = false;
    try {
        ok = execute(*exe, first, last, [progress](int frame, int, int) {
            if (progress)
                progress->stepDone("frame " + std::to_string(frame));
        });
    } catch (const std::exception& e) {
        // The throw below skips the later end(), so the progress begun above is closed here as
        // well.
        if (progress)
            progress->end();
        throw RenderError(node.name() + ": " + e.what());
    }
    if (progress)
        progress->end();
    // Tested before ok, so an interrupted run throws even when execute() returned true.
    if (rendersInterrupted())
        throw RenderInterrupted();
    if (ok)
        return;
    if (op->hasError())
        throw RenderError(node.name() + ": " + op->errorMessage());
    throw RenderError(node.name() + ": execution cancelled");
}

} // namespace Ambrel
