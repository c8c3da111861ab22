// `ambrel monitor`: a node's frames on a head-mounted display.
#pragma once

#include "ambrel/CommandLine.h"

#include <cstdio>

namespace Ambrel {

// The exit status: 0 done, 1 when the script, the node, the display or the device failed.
int runMonitor(const CommandLine& cl, std::FILE* out, std::FILE* err);

} // namespace Ambrel
