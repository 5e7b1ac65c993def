// The metrics file's text, in the Prometheus text exposition format (version 0.0.4): every metric
// named "tessaline_ledger_...", each with its "# HELP" and "# TYPE" lines. Pure: the request loop
// gathers the values and the metrics file writes the text; tests parse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ops/server_counters.h"

namespace ledger {

// What the server looks up when it writes the file, beside its counters.
struct MetricsReadings {
  std::uint64_t records = 0;
  std::uint64_t recordBytes = 0;  // keys and values
  std::uint64_t clients = 0;
  // Datagrams the kernel dropped for want of room in the socket's receive buffer, when the
  // system tells.
  std::optional<std::uint64_t> kernelDrops;
  double uptimeSeconds = 0;
  struct Journal {
    std::uint64_t bytes = 0;
    std::uint64_t compactions = 0;
  };
  std::optional<Journal> journal;  // only with -j
};

inline constexpr const char* kMetricPrefix = "tessaline_ledger_";

// The whole file: the readings, then every counter, each line ending in "\n".
std::string formatMetrics(const Counters& counters, const MetricsReadings& readings);

}  // namespace ledger
