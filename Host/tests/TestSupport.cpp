#include "TestSupport.h"

#include <cstdlib>

namespace {

// Every `ambrel` these tests start loads the test plug-in folder, whether or
// not CTest set the variable.
const bool kPluginPathSet = setenv("AMBREL_PLUGIN_PATH", AMBREL_TEST_PLUGIN_DIR, 1) == 0;

} // namespace
