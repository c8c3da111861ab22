// The CPUs the process may use: what `taskset`, containers and cgroup CPU
// limits leave of the machine, which the hardware's core count ignores.

#include "Qir/AllowedCpus.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

namespace {

int affinityCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Whole CPUs of the cgroup quota (v2 "cpu.max", else v1), or 0 without one.
int quotaCount()
{
    double quota = -1.0, period = 0.0;
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string text;
    if (v2 >> text) {
        if (text == "max")
            return 0;
        quota = std::atof(text.c_str());
        v2 >> period;
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (!(q >> quota) || !(p >> period))
            return 0;
    }
    if (!(quota > 0.0) || !(period > 0.0))
        return 0;
    return std::max(1, static_cast<int>(std::ceil(quota / period)));
}

} // namespace

int Qir::allowedCpuCount()
{
    const int affinity = affinityCount(), quota = quotaCount();
    return quota > 0 ? std::min(affinity, quota) : affinity;
}
