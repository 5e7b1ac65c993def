// The memory the server may use: the limit files of both cgroup versions parsed, the process's
// groups and their mounts found in /proc/self/cgroup and /proc/self/mountinfo as the kernel writes
// them (pure v2, pure v1, both at once, a container's namespaced view), and every limit file that
// applies, from the process's group up to the root of its mount.
#include "app/memory_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ledger {
namespace {

TEST(MemoryLimit, LimitFilesGiveBytesOrNone) {
  const struct {
    const char* contents;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"209715200\n", 209715200},
      {"209715200", 209715200},
      {"0\n", 0},
      {"9223372036854771712\n", 9223372036854771712ull},  // v1's "no limit", a page count's worth
      {"18446744073709551615\n", 18446744073709551615ull},
      {"max\n", std::nullopt},
      {"max", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"18446744073709551616\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12 34\n", std::nullopt},
      {"12k\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCgroupLimit(c.contents), c.limit) << c.contents;
}

constexpr const char* kUnifiedCgroup = "0::/system.slice/tessaline-ledger.service\n";
constexpr const char* kUnifiedMounts =
    "22 26 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "27 21 0:24 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "28 26 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

constexpr const char* kHybridCgroup =
    "9:name=systemd:/\n"
    "8:pids:/\n"
    "4:memory:/batch/job7\n"
    "3:cpu,cpuacct:/batch\n"
    "0::/\n";
constexpr const char* kHybridMounts =
    "30 29 0:26 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:5 - cgroup2 "
    "cgroup2 rw\n"
    "33 29 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:8 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 29 0:32 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:11 - cgroup "
    "cgroup rw,memory\n";

TEST(MemoryLimit, UnifiedGroupAndEveryGroupAboveIt) {
  CgroupPlaces places;
  parseProcCgroup(kUnifiedCgroup, places);
  parseMountInfo(kUnifiedMounts, places);
  EXPECT_EQ(places.unifiedPath, "/system.slice/tessaline-ledger.service");
  EXPECT_EQ(places.memoryPath, std::nullopt);
  EXPECT_EQ(places.unifiedMount, "/sys/fs/cgroup");
  EXPECT_EQ(places.memoryMount, std::nullopt);
  const std::vector<std::string> expected = {
      "/sys/fs/cgroup/system.slice/tessaline-ledger.service/memory.max",
      "/sys/fs/cgroup/system.slice/memory.max",
      "/sys/fs/cgroup/memory.max",
  };
  EXPECT_EQ(cgroupLimitFiles(places), expected);
}

TEST(MemoryLimit, VersionOneMemoryGroupBesideAnEmptyUnifiedOne) {
  CgroupPlaces places;
  parseProcCgroup(kHybridCgroup, places);
  parseMountInfo(kHybridMounts, places);
  EXPECT_EQ(places.unifiedPath, "/");
  EXPECT_EQ(places.memoryPath, "/batch/job7");
  // The cpu,cpuacct mount is not taken for the memory controller.
  EXPECT_EQ(places.memoryMount, "/sys/fs/cgroup/memory");
  const std::vector<std::string> expected = {
      "/sys/fs/cgroup/unified/memory.max",
      "/sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes",
      "/sys/fs/cgroup/memory/batch/memory.limit_in_bytes",
      "/sys/fs/cgroup/memory/memory.limit_in_bytes",
  };
  EXPECT_EQ(cgroupLimitFiles(places), expected);
}

// In a container the mount shows a part of the tree: its root is the container's group, and
// the groups above the mount are out of reach (their limits show in the group's own file).
TEST(MemoryLimit, AMountOfPartOfTheTreeStartsAtItsRoot) {
  CgroupPlaces places;
  parseProcCgroup("0::/docker/abc/worker\n", places);
  parseMountInfo("40 39 0:30 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n", places);
  EXPECT_EQ(cgroupLimitFiles(places), (std::vector<std::string>{"/sys/fs/cgroup/worker/memory.max",
                                                                "/sys/fs/cgroup/memory.max"}));
  // A group outside the mount's part of the tree has no file to read.
  CgroupPlaces outside;
  parseProcCgroup("0::/dockerx/abc\n", outside);
  parseMountInfo("40 39 0:30 /docker /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", outside);
  EXPECT_TRUE(cgroupLimitFiles(outside).empty());
  // No cgroup file system mounted, or no cgroup lines: nothing to read.
  CgroupPlaces none;
  parseProcCgroup(kUnifiedCgroup, none);
  parseMountInfo("28 26 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n", none);
  EXPECT_TRUE(cgroupLimitFiles(none).empty());
  CgroupPlaces empty;
  parseProcCgroup("garbage\n::\n5:memory:relative\n", empty);
  parseMountInfo(kUnifiedMounts, empty);
  EXPECT_EQ(empty.unifiedPath, std::nullopt);
  EXPECT_EQ(empty.memoryPath, std::nullopt);
  EXPECT_TRUE(cgroupLimitFiles(empty).empty());
}

TEST(MemoryLimit, TheDefaultBoundIsThreeQuartersOfWhatMayBeUsed) {
  EXPECT_EQ(defaultStoreBound(200ull << 20), 150ull << 20);
  EXPECT_EQ(defaultStoreBound(UINT64_MAX), UINT64_MAX / 4 * 3);
  // Whatever the machine, the process may use something, and no more than the machine has.
  EXPECT_GT(usableMemory(), 0u);
}

}  // namespace
}  // namespace ledger
