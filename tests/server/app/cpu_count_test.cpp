// The CPU count of "-t auto" is the affinity mask's, not the machine's: this thread is narrowed
// to one CPU, then two when it may run on two, and given its own mask back after each case.
#include "app/cpu_count.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <vector>

namespace ledger {
namespace {

// Narrows the calling thread's affinity for one case and gives back the mask it had.
class NarrowedAffinity {
 public:
  NarrowedAffinity() { CPU_ZERO(&before_); }
  NarrowedAffinity(const NarrowedAffinity&) = delete;
  NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;
  ~NarrowedAffinity() {
    if (saved_) ::sched_setaffinity(0, sizeof(before_), &before_);
  }

  // The CPUs this thread may run on now, lowest first (empty when the mask cannot be read).
  std::vector<int> allowed() {
    saved_ = ::sched_getaffinity(0, sizeof(before_), &before_) == 0;
    std::vector<int> cpus;
    for (int cpu = 0; saved_ && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) cpus.push_back(cpu);
    }
    return cpus;
  }

  [[nodiscard]] bool narrowTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof(set), &set) == 0;
  }

 private:
  cpu_set_t before_;
  bool saved_ = false;
};

TEST(CpuCount, IsTheCountOfTheAffinityMask) {
  NarrowedAffinity affinity;
  const std::vector<int> allowed = affinity.allowed();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(affinityCpuCount(), allowed.size());

  ASSERT_TRUE(affinity.narrowTo({allowed[0]}));
  EXPECT_EQ(affinityCpuCount(), 1u);
  if (allowed.size() < 2) GTEST_SKIP() << "this process may run on one CPU only";
  ASSERT_TRUE(affinity.narrowTo({allowed[0], allowed.back()}));
  EXPECT_EQ(affinityCpuCount(), 2u);
}

}  // namespace
}  // namespace ledger
