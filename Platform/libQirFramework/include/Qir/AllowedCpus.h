#pragma once

namespace Qir {

// The CPUs this process may run on: its affinity mask (taskset), lowered to
// the cgroup's CPU quota where one is set; at least 1.
int allowedCpuCount();

} // namespace Qir
