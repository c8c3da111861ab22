// The commands of `ambrel`, callable in-process (main dispatches to them).
// Each returns the process exit code: 0 done, 1 failed (message on err),
// 2 bad usage, 128 + the signal when interrupted (130 Ctrl-C, 143 SIGTERM).
// python, press and execute run scripts and analyses (see Scripting.h).
#pragma once

#include "ambrel/CommandLine.h"

#include <cstdio>
#include <string>

namespace Ambrel {

// Loads the plug-ins and registers the built-in classes (once per process).
// Failed plug-in files are reported on err.
void startHost(std::FILE* err);

int runCommand(const CommandLine& cl, std::FILE* out, std::FILE* err);

// `ambrel info` text: every class, or one, with knobs and defaults.
// Throws std::runtime_error for an unknown class.
// With plainHelp, operators' help text loses its HTML markup (for a terminal).
std::string describeClasses(const std::string& className = "", bool plainHelp = false);

} // namespace Ambrel
