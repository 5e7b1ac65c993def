// Readiness, status and watchdog texts to the service manager that started the server, when it
// asked for them with NOTIFY_SOCKET: one datagram each ("READY=1", "STATUS=...", "WATCHDOG=1")
// to the Unix datagram socket it names, a path or, when it begins with "@", an abstract name.
// Without NOTIFY_SOCKET (or with it empty) there is nothing, and the server behaves as before.
// Owned by runServer, used on the request loop's thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ledger {

// Where the notify texts go: the address NOTIFY_SOCKET names. Nullopt for an empty name, one too
// long for a Unix socket address, or one that is neither a path nor an abstract name.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
std::optional<NotifyAddress> parseNotifyAddress(std::string_view name);

// The watchdog period WATCHDOG_USEC gives (decimal microseconds, more than 0), or nullopt.
std::optional<std::chrono::microseconds> parseWatchdogPeriod(std::string_view text);

// Invariants: made only by fromEnvironment, so `fd_` is an open Unix datagram socket and `to_` an
// address that parsed; neither changes. watchdogInterval_ is set only when WATCHDOG_USEC held a
// period and WATCHDOG_PID was unset or this process's. A send never blocks.
class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET and WATCHDOG_USEC: nullopt when NOTIFY_SOCKET is unset or empty; an Error
  // when it names no usable address or the socket cannot be opened.
  [[nodiscard]] static Result<std::optional<ServiceNotifier>> fromEnvironment();

  // Sends `text` as one datagram; a failure is given back, and the caller goes on.
  [[nodiscard]] Result<void> send(std::string_view text) const;

  // How often to send "WATCHDOG=1" (half the period asked for), or nullopt for never.
  std::optional<std::chrono::microseconds> watchdogInterval() const { return watchdogInterval_; }

 private:
  ServiceNotifier(UniqueFd fd, NotifyAddress to, std::optional<std::chrono::microseconds> every)
      : fd_(std::move(fd)), to_(to), watchdogInterval_(every) {}

  UniqueFd fd_;
  NotifyAddress to_;
  std::optional<std::chrono::microseconds> watchdogInterval_;
};

}  // namespace ledger
