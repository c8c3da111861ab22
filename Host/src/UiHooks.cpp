/*
 * Runs the interface hooks of the nodes that feed a set of roots. prepareNodes gathers the nodes
 * with upstreamFirst, then calls updateUI and doPreValidate on each node's first op through
 * runHook, which turns exceptions and newly logged errors into RenderError. openPanel stands apart
 * from that pass and shows a single node's panel.
 */
#include "ambrel/UiHooks.h"

#include "ambrel/Render.h"

#include <Norv/Image/Iop.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/ViewerContext.h>

#include <set>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Post-order over the inputs without recursion: a chain of any length fits the stack.
void upstreamFirst(Node* root, std::set<Node*>& seen, std::vector<Node*>& order)
{
    if (!root || !seen.insert(root).second)
        return;
    // Each entry holds a node and the next input to visit; a node is added to the order once its
    // inputs are done. If D has inputs B and C, both fed by A, the order is A, B, C, D.
    std::vector<std::pair<Node*, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next < node->inputCount()) {
            Node* in = node->input(next++);
            if (in && seen.insert(in).second)
                stack.emplace_back(in, 0);
            continue;
        }
        order.push_back(node);
        stack.pop_back();
    }
}

// An error reported while the hook ran fails the command.
template <class F> void runHook(Node& node, Op& op, F&& hook)
{
    const size_t before = op.log().errors.size();
    try {
        hook();
    } catch (const std::exception& e) {
        throw RenderError(node.name() + ": " + e.what());
    } catch (...) {
        throw RenderError(node.name() + ": unexpected exception while preparing");
    }
    const OpLog log = op.log();
    if (log.errors.size() > before)
        throw RenderError(node.name() + ": " + log.errors.back());
}

} // namespace

bool prepareNodes(const std::vector<Node*>& roots, const OutputContext& ui)
{
    std::set<Node*> seen;
    std::vector<Node*> order;
    for (Node* root : roots)
        upstreamFirst(root, seen, order);
    bool allZero = true;
    for (Node* node : order) {
        Op* op = node->firstOp();
        if (!op)
            continue;
        runHook(*node, *op, [&] { op->updateUI(ui); });
        ViewerContext viewer;
        viewer.viewer_mode(0);
        viewer.transform_mode(0);
        if (const Iop* iop = dynamic_cast<const Iop*>(op))
            viewer.format(iop->format());
        int answer = 0;
        runHook(*node, *op, [&] { answer = op->doPreValidate(&viewer, nullptr); });
        // The hook has already run by now, so a non-zero answer does not keep later nodes from
        // being prepared.
        allZero = allZero && answer == 0;
    }
    return allZero;
}

void openPanel(Node& node)
{
    if (!node.panelVisible())
        node.showPanel();
}

} // namespace Ambrel
