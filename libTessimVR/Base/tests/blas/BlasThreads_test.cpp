#include <dlfcn.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// In a child process: OpenBLAS loaded with the given scope and no thread settings, then the
// library; exits 0 when OpenBLAS then reports one thread, 2 when OpenBLAS is missing.
void loadBlasThenLibrary(int scope)
{
    unsetenv("OPENBLAS_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    unsetenv("GOTO_NUM_THREADS");
    void* blas = dlopen("libopenblas.so.0", RTLD_NOW | scope);
    if (!blas)
        std::exit(2);
    auto get = reinterpret_cast<int (*)()>(dlsym(blas, "openblas_get_num_threads"));
    if (!get)
        std::exit(2);
    if (!dlopen(TESSIM_LIBRARY_FILE, RTLD_NOW))
        std::exit(3);
    std::exit(get() == 1 ? 0 : 1);
}

TEST(BlasThreads, LibraryLoadSetsOneThreadForGlobalOpenBlas)
{
    EXPECT_EXIT(loadBlasThenLibrary(RTLD_GLOBAL), testing::ExitedWithCode(0), "");
}

TEST(BlasThreads, LibraryLoadSetsOneThreadForLocallyLoadedOpenBlas)
{
    EXPECT_EXIT(loadBlasThenLibrary(RTLD_LOCAL), testing::ExitedWithCode(0), "");
}

} // namespace
