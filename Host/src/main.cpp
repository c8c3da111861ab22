#include "ambrel/CommandLine.h"
#include "ambrel/Commands.h"

#include <cstdio>

int main(int argc, char** argv) {
  Ambrel::CommandLine cl;
  try {
    cl = Ambrel::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Ambrel::UsageError& e) {
    std::fprintf(stderr, "ambrel: %s\n%s", e.what(), Ambrel::usageText());
    return 2;
  }
  return Ambrel::runCommand(cl, stdout, stderr);
}
