// How much memory the server may use: the smaller of the machine's physical memory and the limit
// of its memory cgroup (cgroup v2 "memory.max", v1 "memory.limit_in_bytes", on the group and every
// group above it). The parsing of /proc/self/cgroup, /proc/self/mountinfo and the limit files is
// pure, for the tests; usableMemory() is the thin edge that reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledger {

// A limit file's contents: a byte count ("209715200\n"), or nullopt for none ("max", as v2 writes
// it) and for anything unreadable, which must not make up a limit.
std::optional<std::uint64_t> parseCgroupLimit(std::string_view contents);

// Where the process's memory groups are, from /proc/self/cgroup and /proc/self/mountinfo.
struct CgroupPlaces {
  std::optional<std::string> unifiedPath;                // the group of the "0::" line (cgroup v2)
  std::optional<std::string> memoryPath;                 // the group of the v1 line naming "memory"
  std::optional<std::string> unifiedMount, unifiedRoot;  // a cgroup2 mount and the group it shows
  std::optional<std::string> memoryMount, memoryRoot;    // a v1 mount with the memory controller
};

void parseProcCgroup(std::string_view contents, CgroupPlaces& places);
void parseMountInfo(std::string_view contents, CgroupPlaces& places);

// Every limit file that applies: the process's group and each group above it up to the root of
// its mount, for each version that is mounted; the innermost first.
std::vector<std::string> cgroupLimitFiles(const CgroupPlaces& places);

// Physical memory and the smallest limit of the files that can be read, if any.
std::uint64_t usableMemory();

// The default of -b: three quarters of what the process may use.
inline std::uint64_t defaultStoreBound(std::uint64_t usable) { return usable / 4 * 3; }

}  // namespace ledger
