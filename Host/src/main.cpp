#include "ambrel/CommandLine.h"
#include "ambrel/Commands.h"
#include "ambrel/Render.h"

#include <csignal>
#include <cstdio>

namespace {

// The first Ctrl-C stops the render cleanly (no half-written files); the
// handler is then reset, so a second one ends the process at once.
void onInterrupt(int) { Ambrel::interruptRenders(); }

void catchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Ambrel::CommandLine cl;
  try {
    cl = Ambrel::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Ambrel::UsageError& e) {
    std::fprintf(stderr, "ambrel: %s\n%s", e.what(), Ambrel::usageText());
    return 2;
  }
  catchInterrupts();
  return Ambrel::runCommand(cl, stdout, stderr);
}
