// The file modules' thread pools follow the CPUs the host may use, not the machine's cores.
#include "TestSupport.h"
#include "ambrel/ImageFile.h"

#include <Norv/Image/Thread.h>

#include <ImfThreading.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace Ambrel;
using namespace AmbrelTest;

namespace {

// In a fresh process (a pool is sized once, on the first file): the host's CPU count set to
// `cpus` before any file, then a file of `extension` written and read back; exits 0 when
// `poolSize` then gives `cpus`.
void exitWithPoolCheck(const char* extension, int cpus, int (*poolSize)())
{
    Norv::Image::Thread::numCPUs = cpus;
    {
        ScratchDir dir; // gone before the exit, which unwinds nothing
        const std::string path = dir.file(std::string("a.") + extension);
        writeImageFile(path, ImageFile{{ImageView{"", 4, 2, {"R", "G", "B"}, std::vector<float>(24, 0.5f)}}});
        readImageFile(path);
    }
    std::exit(poolSize() == cpus ? 0 : 1);
}

int exrPool() { return Imf::globalThreadCount(); }

int libraryPool()
{
    int threads = -1;
    OIIO::getattribute("threads", threads);
    return threads;
}

} // namespace

TEST(FileThreads, PoolsFollowTheHostsCpuCount)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One CPU would leave the EXR library's pool empty either way; 3 is no machine's default.
    EXPECT_EXIT(exitWithPoolCheck("exr", 3, exrPool), testing::ExitedWithCode(0), "") << "EXR module";
    EXPECT_EXIT(exitWithPoolCheck("tif", 3, libraryPool), testing::ExitedWithCode(0), "") << "image module";
}
