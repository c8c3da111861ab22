#pragma once
// The host's small command language of obsolete knobs and script buttons:
// commands separated by ';', "$value" replaced by the value being loaded.
//   knob NAME[.x|.y|.z|.N] VALUE   set a knob (or one component) from text
//   message "TEXT"                 an information message of the node
//   set NAME VALUE                 a variable of the script, read as $NAME
//   panel "TITLE" {LABEL NAME}...  the range dialog: a question to the host;
//                                  yes keeps the variables, no (cancel)
//                                  ends the script there, successfully
//   if {[catch {SCRIPT}] == 0} {BODY}  BODY when SCRIPT ran through (also
//                                  != 0, ![catch ...] and [catch ...])
// and, inside a value, [expression KNOB OP NUMBER] (OP: + - * /), [frame]
// (the UI frame) and [value root.first_frame] / [value root.last_frame]
// (the script's range).
#include <string>

namespace Norv {
namespace Image {

class Node;

bool runHostScript(Node& node, const std::string& script, const std::string& value, std::string* error);

} // namespace Image
} // namespace Norv
