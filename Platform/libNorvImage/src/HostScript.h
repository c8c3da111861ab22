#pragma once
// The host's small command language of obsolete knobs and script buttons:
// commands separated by ';', "$value" replaced by the value being loaded.
//   knob NAME[.x|.y|.z|.N] VALUE   set a knob (or one component) from text
//   message "TEXT"                 an information message of the node
//   ask_values "TITLE" KNOB V0 ... asks (a '?' message) to accept the values;
//                                  accepted, KNOB.0.. take them, the next 1;
//                                  a value {LABEL V} shows its field's label
// and, inside a value, [expression KNOB OP NUMBER] (OP: + - * /), [frame]
// (the UI frame), [first_frame] and [last_frame] (the node's frame range).
#include <string>

namespace Norv {
namespace Image {

class Node;

bool runHostScript(Node& node, const std::string& script, const std::string& value, std::string* error);

} // namespace Image
} // namespace Norv
