#include "ambrel/BlasThreads.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace Ambrel {

namespace {

// OpenBLAS starts its workers when the loader initialises it, before main, from the
// environment the process was started with; with one thread set they are never handed work.
void singleThreaded(void* handle)
{
    if (auto set = reinterpret_cast<void (*)(int)>(dlsym(handle, "openblas_set_num_threads")))
        set(1);
}

int singleThreadedInObject(struct dl_phdr_info* info, size_t, void*)
{
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "openblas"))
        return 0;
    if (void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD)) {
        singleThreaded(handle);
        dlclose(handle);
    }
    return 0;
}

} // namespace

void useSingleThreadedBlas()
{
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // No BLAS is linked for this: whatever copy the libraries brought in is found by name.
    dl_iterate_phdr(&singleThreadedInObject, nullptr);
}

} // namespace Ambrel
