// Heartbeat: what is due, sent or written, and failures logged once.
#include "ops/heartbeat.h"

#include <time.h>

#include <algorithm>

namespace ledger {

MonotonicTime monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string statusText(std::uint64_t records, std::uint64_t clients,
                       std::uint64_t requestsPerSecond) {
  return "STATUS=" + std::to_string(records) + " records, " + std::to_string(clients) +
         " clients, " + std::to_string(requestsPerSecond) + " requests/s";
}

std::uint64_t requestRate(std::uint64_t requestsThen, std::uint64_t requestsNow,
                          MonotonicTime elapsed) {
  // Gives 0 when no time has passed or the count went backwards, so the unsigned subtraction below
  // never wraps.
  if (elapsed.count() <= 0 || requestsNow < requestsThen) return 0;
  const double perSecond =
      static_cast<double>(requestsNow - requestsThen) * 1e9 / static_cast<double>(elapsed.count());
  // Adding 0.5 before truncating rounds to the nearest whole number: 500 requests over 2e9 ns
  // gives 250.0 and returns 250, while 249.6 returns 250.
  return static_cast<std::uint64_t>(perSecond + 0.5);
}

Heartbeat::Heartbeat(std::optional<ServiceNotifier> notifier, std::optional<MetricsFile> metrics,
                     MonotonicTime started)
    : notifier_(std::move(notifier)),
      metrics_(std::move(metrics)),
      started_(started),
      nextBeat_(started),
      nextPing_(started),
      lastBeat_(started) {
  // With no watchdog interval the ping is never due, so beat() never dereferences the missing
  // interval.
  if (!notifier_ || !notifier_->watchdogInterval()) nextPing_ = MonotonicTime::max();
}

std::chrono::microseconds Heartbeat::wakeInterval() const {
  std::chrono::microseconds shortest = kInterval;
  if (notifier_ && notifier_->watchdogInterval()) {
    shortest = std::min(shortest, *notifier_->watchdogInterval());
  }
  // For example, a 400 ms watchdog against the 1 s interval gives 200 ms; a 1.5 ms watchdog gives
  // 750 µs, raised to the 1 ms floor.
  return std::max(shortest / 2, std::chrono::microseconds(1000));
}

void Heartbeat::ready(const std::function<void(std::string_view)>& logLine) {
  // Stays false without a notifier, so beat() never tries to resend readiness that has nowhere to
  // go.
  readyPending_ = notifier_ && !notify("READY=1", logLine);
}

bool Heartbeat::notify(std::string_view text,
                       const std::function<void(std::string_view)>& logLine) {
  if (!notifier_) return false;
  const auto sent = notifier_->send(text);
  if (!sent && !notifyFailing_)
    logLine("Failed to notify the service manager: " + sent.error().text);
  // Cleared by any success, so a failure after that is logged again.
  notifyFailing_ = !sent;
  return sent.has_value();
}

void Heartbeat::beat(MonotonicTime now, const Counters& counters,
                     const std::function<MetricsReadings()>& readings,
                     const std::function<void(std::string_view)>& logLine) {
  if (now >= nextPing_) {
    notify("WATCHDOG=1", logLine);
    // Counted from `now` rather than from the missed due time, so a late beat sends one ping, not
    // a burst to catch up.
    nextPing_ = now + *notifier_->watchdogInterval();
  }
  if (now < nextBeat_) return;
  // Called only after the interval check, so the readings cost nothing between beats.
  MetricsReadings values = readings();
  values.uptimeSeconds = std::chrono::duration<double>(now - started_).count();
  if (notifier_) {
    const std::uint64_t requests = counters.requests();
    std::string status = statusText(values.records, values.clients,
                                    requestRate(requestsAtLastBeat_, requests, now - lastBeat_));
    requestsAtLastBeat_ = requests;
    if (readyPending_) {
      // One datagram: the manager never sees a status of a server it does not count as started.
      if (notify("READY=1\n" + status, logLine)) {
        readyPending_ = false;
        lastStatus_ = std::move(status);
      }
    } else if (status != lastStatus_ && notify(status, logLine)) {
      lastStatus_ = std::move(status);
    }
  }
  if (metrics_) {
    const auto written = metrics_->replace(formatMetrics(counters, values));
    if (!written && !metricsFailing_) {
      logLine("Failed to write metrics " + metrics_->path() + ": " + written.error().text);
    }
    metricsFailing_ = !written;
  }
  lastBeat_ = now;
  nextBeat_ = now + kInterval;
}

}  // namespace ledger
