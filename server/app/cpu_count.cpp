// The affinity mask's CPU count, read with a mask grown until the kernel takes it.
#include "app/cpu_count.h"

#include <sched.h>

#include <cerrno>
#include <vector>

namespace ledger {
namespace {

// 64 masks of CPU_SETSIZE (1024) CPUs: more than any kernel's NR_CPUS.
constexpr std::size_t kMostMasks = 64;

}  // namespace

std::size_t affinityCpuCount() {
  // The kernel refuses (EINVAL) a mask shorter than its count of possible CPUs, which may pass
  // CPU_SETSIZE on a large machine: a fixed cpu_set_t would then give 1 there.
  for (std::size_t masks = 1; masks <= kMostMasks; masks *= 2) {
    std::vector<cpu_set_t> mask(masks);
    const std::size_t bytes = mask.size() * sizeof(cpu_set_t);
    if (::sched_getaffinity(0, bytes, mask.data()) == 0) {
      const int count = CPU_COUNT_S(bytes, mask.data());
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    if (errno != EINVAL) break;
  }
  return 1;
}

}  // namespace ledger
