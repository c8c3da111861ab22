// OpenBLAS worker threads spin and take CPU from the library's own workers, and the host
// process may already hold OpenBLAS (its image I/O brings LAPACK). When the library loads
// it asks any OpenBLAS in the process for one thread, and leaves the same setting in the
// environment for an OpenBLAS that is loaded later. No BLAS is linked for this.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace {

using SetThreads = void (*)(int);

int setInLoadedObject(struct dl_phdr_info* info, size_t, void* done)
{
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "openblas"))
        return 0;
    void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return 0;
    if (auto set = reinterpret_cast<SetThreads>(dlsym(handle, "openblas_set_num_threads"))) {
        set(1);
        *static_cast<bool*>(done) = true;
    }
    dlclose(handle);
    return 0;
}

struct BlasSingleThread {
    BlasSingleThread()
    {
        setenv("OPENBLAS_NUM_THREADS", "1", 0);
        if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
            set(1);
            return;
        }
        bool done = false;
        dl_iterate_phdr(&setInLoadedObject, &done);
    }
} blasSingleThread;

} // namespace
