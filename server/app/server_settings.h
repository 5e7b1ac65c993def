// Every value the server's command line gives, turned into the types the server runs with: the
// one place where an option's text becomes a value. Pure but for what the caller hands in (the
// default host, the machine's usable memory and its CPU count); main only prints its error or
// runs with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "log/log_detail.h"
#include "log/log_sink.h"
#include "screen/allowed_networks.h"
#include "serve/client_registry.h"

namespace ledger {

// The worker threads of -t: one unless asked, and never more than this, also for "auto".
inline constexpr std::size_t kDefaultThreads = 1;
inline constexpr std::size_t kMaxThreads = 1024;

struct ServerSettings {
  std::string hostname;      // -h, else the default host
  std::string port;          // -p, else "2001"; resolved (or refused) when the socket is bound
  std::string journal;       // -j; empty: the records are kept in memory only
  std::string metrics;       // -s; empty: no metrics file
  bool noArguments = false;  // only the program's name: main prints the hint lines
  std::size_t maxClients = kDefaultMaxClients;         // -m
  LogDetail logDetail = LogDetail::all;                // -l
  AllowedNetworks allowed = AllowedNetworks::local();  // -a
  // -b, else three quarters of the usable memory; RecordStore::kNoBound for "-b 0". Never below
  // smallestStoreBound() (app/smallest_store_bound.h): a smaller one is an error.
  std::uint64_t storeBound = 0;
  LogRotation logRotation;                // -r (bytes, 0: never rotated) and -k (former files kept)
  std::size_t threads = kDefaultThreads;  // -t, 1 to kMaxThreads; "auto" already counted
};

// What the settings take from outside the command line.
struct SettingsDefaults {
  std::string hostname;  // the host when "-h" is not given
  // What the process may use of the machine's memory (main gives usableMemory of
  // memory_limit.h; never empty). Asked only when -b gives no bound (absent or empty), and only
  // once every value checked before -b is good.
  std::function<std::uint64_t()> usableMemory;
  // The CPUs the process may run on (main gives affinityCpuCount of cpu_count.h). Asked only
  // for "-t auto", and only once every value checked before -t is good.
  std::function<std::size_t()> cpuCount;
};

// Walks `args` (the program's name first; see parseCommandLine) and parses the last value of
// each option, checked in the order -m, -l, -a, -b, -r, -k, -t: the error is the first bad one's,
// naming the option and the value, and nothing after it is looked at. A bound, given or the
// default, below the smallest the store can take a record with is a bad value of -b. "-t auto"
// is the CPU count, held to 1 to kMaxThreads.
[[nodiscard]] Result<ServerSettings> parseServerSettings(std::span<const char* const> args,
                                                         const SettingsDefaults& defaults);

}  // namespace ledger
