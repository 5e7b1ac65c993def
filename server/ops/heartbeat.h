// The request loop's once-a-second work for operators: the status line and the watchdog ping to
// the service manager (with NOTIFY_SOCKET), and the metrics file (with -s). The loop asks at the
// start of each batch whether a beat is due, reading a clock that costs no system call, and
// sleeps in its receive at most wakeInterval() while idle, so beats go on without requests.
// Without NOTIFY_SOCKET and -s there is no heartbeat at all. Used on the loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ops/metrics_file.h"
#include "ops/metrics_text.h"
#include "ops/server_counters.h"
#include "ops/service_notify.h"

namespace ledger {

using MonotonicTime = std::chrono::nanoseconds;  // since an arbitrary start

// CLOCK_MONOTONIC_COARSE: read from memory the kernel maps into the process, no system call.
MonotonicTime monotonicNow();

// "STATUS=12 records, 3 clients, 250 requests/s": what the service manager shows for the server.
std::string statusText(std::uint64_t records, std::uint64_t clients,
                       std::uint64_t requestsPerSecond);

// Requests per second between two readings, rounded to the nearest whole one.
std::uint64_t requestRate(std::uint64_t requestsThen, std::uint64_t requestsNow,
                          MonotonicTime elapsed);

// Invariants:
// - nextPing_ is MonotonicTime::max() exactly when there is no notifier or it asks for no
//   watchdog, so a ping is due only when there is a watchdog interval to add.
// - nextBeat_ is lastBeat_ + kInterval after a beat, and `started_` before the first (due at
//   once); requestsAtLastBeat_ is the request count at the last beat with a notifier.
// - lastStatus_ is the last status the notifier delivered: the same status again is not sent, and
//   a status whose send failed is sent again at the next beat.
// - readyPending_: "READY=1" was asked for and not delivered yet. While it holds, each beat sends
//   it with the current status in one datagram ("READY=1\nSTATUS=..."), so that a notify socket
//   full for a moment delays readiness instead of losing it while the watchdog pings go on.
// - notifyFailing_ and metricsFailing_: the last attempt failed and that was logged, so a failure
//   is logged once when it begins, and again only after a success.
class Heartbeat {
 public:
  // The status and the metrics every kInterval, the watchdog as often as it asks.
  static constexpr std::chrono::seconds kInterval{1};

  Heartbeat(std::optional<ServiceNotifier> notifier, std::optional<MetricsFile> metrics,
            MonotonicTime started);

  // How long the loop may wait for a datagram: half the shortest interval, so that a beat is
  // never more than half an interval late.
  std::chrono::microseconds wakeInterval() const;

  // "READY=1", once the server is listening; if it cannot be sent, again at every beat until it
  // is delivered.
  void ready(const std::function<void(std::string_view)>& logLine);

  bool due(MonotonicTime now) const { return now >= nextBeat_ || now >= nextPing_; }

  // What is due at `now`: the watchdog ping, the status when it changed, the metrics file. A
  // failure to send or write is logged through `logLine` when it begins, not at every beat.
  // `readings` is called only when the status or the metrics are due.
  void beat(MonotonicTime now, const Counters& counters,
            const std::function<MetricsReadings()>& readings,
            const std::function<void(std::string_view)>& logLine);

 private:
  // True when the notify socket took the text.
  bool notify(std::string_view text, const std::function<void(std::string_view)>& logLine);

  std::optional<ServiceNotifier> notifier_;
  std::optional<MetricsFile> metrics_;
  MonotonicTime started_;
  MonotonicTime nextBeat_;
  MonotonicTime nextPing_;
  MonotonicTime lastBeat_;
  std::uint64_t requestsAtLastBeat_ = 0;
  std::string lastStatus_;
  bool readyPending_ = false;
  bool notifyFailing_ = false;
  bool metricsFailing_ = false;
};

}  // namespace ledger
