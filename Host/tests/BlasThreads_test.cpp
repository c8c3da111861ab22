// BLAS in ambrel runs on one thread whatever the environment the user started it with.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace AmbrelTest;

TEST(BlasThreads, AmbrelSetsOpenBlasToOneThreadWithTheThreadVariablesUnset) {
  // The suite's own runs set these; the host has to do without them.
  unsetenv("OPENBLAS_NUM_THREADS");
  unsetenv("OMP_NUM_THREADS");
  unsetenv("GOTO_NUM_THREADS");
  ScratchDir dir;
  writeText(dir.file("blas.py"),
            "import ctypes, os\n"
            "names = sorted({l.split()[-1] for l in open('/proc/self/maps') if 'openblas' in l.split()[-1]})\n"
            "for n in names:\n"
            "    lib = ctypes.CDLL(n, mode=os.RTLD_NOLOAD)\n"
            "    if hasattr(lib, 'openblas_get_num_threads'):\n"
            "        print(n, lib.openblas_get_num_threads())\n"
            "print('env', os.environ.get('OPENBLAS_NUM_THREADS'))\n");
  const RunResult r = runAmbrel({"python", dir.file("blas.py")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Every OpenBLAS in the process reports one thread; the setting also reaches one loaded later.
  EXPECT_NE(r.out.find("env 1\n"), std::string::npos) << r.out;
  for (size_t at = r.out.find("openblas"); at != std::string::npos; at = r.out.find("openblas", at + 1)) {
    const size_t end = r.out.find('\n', at);
    EXPECT_EQ(r.out.substr(r.out.rfind(' ', end) + 1, end - r.out.rfind(' ', end) - 1), "1") << r.out;
  }
}
