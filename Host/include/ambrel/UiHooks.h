// What an interactive session does before it validates nodes: the operators
// refresh their panels (updateUI) and prepare (doPreValidate), which may
// change knobs and create views. Run on the UI thread, never on render
// threads.
#pragma once

#include <Norv/Image/OutputContext.h>

#include <vector>

namespace Norv {
namespace Image {
class Node;
} // namespace Image
} // namespace Norv

namespace Ambrel {

// For every node the roots reach, upstream first and each once: the first
// operator's updateUI(ui), then doPreValidate with a headless 2-D viewer
// context over the node's format. Throws RenderError "NODE: message" for an
// error an operator reports there. True when every operator answered 0 (a
// non-zero answer only holds back viewer passes).
bool prepareNodes(const std::vector<Norv::Image::Node*>& roots, const Norv::Image::OutputContext& ui);

// Opens the node's panel as a user would (knob_changed(Knob::showPanel),
// once); nothing when it is open.
void openPanel(Norv::Image::Node& node);

} // namespace Ambrel
