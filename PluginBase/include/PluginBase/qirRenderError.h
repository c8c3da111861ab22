#pragma once
// The one place that turns an exception escaping a render into the text the user reads.
#include <string>

namespace Quennel {
namespace AmbrelPlugins {

// The user text of the exception being handled; call it only inside a catch block.
// A core exception gives its user message, one of the shared library's family its
// filled message, a standard exception its what(); anything else a generic text.
std::string currentRenderErrorMessage();

// The text for a throw that carries no message of its own.
const char* unknownRenderErrorMessage();

} // namespace AmbrelPlugins
} // namespace Quennel
