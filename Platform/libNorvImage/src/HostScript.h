#pragma once
// The host's small command language of obsolete knobs and script buttons:
// commands separated by ';', "$value" replaced by the value being loaded.
//   knob NAME[.x|.y|.z|.N] VALUE   set a knob (or one component) from text
//   message "TEXT"                 an information message of the node
// and, inside a value, [expression KNOB OP NUMBER] (OP: + - * /).
#include <string>

namespace Norv {
namespace Image {

class Node;

bool runHostScript(Node& node, const std::string& script, const std::string& value, std::string* error);

} // namespace Image
} // namespace Norv
