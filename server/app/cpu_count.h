// The CPUs this process may run on, as its affinity mask says: what "-t auto" makes the number
// of worker threads. The one place that asks the kernel; the settings take it as a function of
// their defaults, so that the tests can give any count.
#pragma once

#include <cstddef>

namespace ledger {

// The CPUs in the calling thread's affinity mask (sched_getaffinity), which a process inherits
// from whatever started it (taskset, a unit's CPUAffinity=, a container's cpuset): at least 1,
// and 1 when the mask cannot be read.
std::size_t affinityCpuCount();

}  // namespace ledger
