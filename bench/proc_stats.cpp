// /proc readers for CPU time and resident memory.
#include "proc_stats.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace bench {
namespace {

std::string procPath(pid_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

std::optional<std::uint64_t> cpuFromStat(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name may hold spaces: fields are counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) std::from_chars(field.data(), field.data() + field.size(), utime);
    if (i == 15) std::from_chars(field.data(), field.data() + field.size(), stime);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return (utime + stime) * (1'000'000'000ull / static_cast<std::uint64_t>(ticks));
}

}  // namespace

// /proc/PID/schedstat counts the main thread alone: a server with worker threads is the sum of
// its tasks' files. (A thread that ended between two readings drops out of the second; the
// servers measured keep their threads for life.)
std::optional<std::uint64_t> cpuNanos(pid_t pid) {
  std::error_code failed;
  std::filesystem::directory_iterator tasks(procPath(pid, "task"), failed);
  std::uint64_t total = 0;
  bool any = false;
  for (; !failed && tasks != std::filesystem::directory_iterator(); tasks.increment(failed)) {
    std::ifstream in(tasks->path() / "schedstat");
    std::uint64_t runNanos = 0;
    if (!(in >> runNanos)) continue;
    total += runNanos;
    any = true;
  }
  if (any) return total;
  return cpuFromStat(pid);
}

std::optional<std::uint64_t> residentBytes(pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace bench
