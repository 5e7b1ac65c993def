// What the kernel reports about another process that the benchmarks measure: its CPU time and
// its resident memory, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace bench {

// CPU time the process has run, all its threads, user and system, in nanoseconds (the sum of
// /proc/PID/task/*/schedstat, which counts in nanoseconds; /proc/PID/stat's clock ticks where
// those files are missing).
std::optional<std::uint64_t> cpuNanos(pid_t pid);

// VmRSS from /proc/PID/status, in bytes.
std::optional<std::uint64_t> residentBytes(pid_t pid);

}  // namespace bench
