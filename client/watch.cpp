// The watcher's loop: one poll over the socket, a signalfd for SIGINT and SIGTERM, and standard
// output (whose reader going away shows as an error on it), with the re-registration as the
// poll's timeout. Each datagram is one line, every control byte escaped, written at once.
#include "watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <climits>
#include <string>

#include "datagram_receive.h"
#include "escape.h"
#include "report.h"
#include "udp_conn.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view versionRequest = "version";

// SIGINT and SIGTERM, blocked and readable on a descriptor from now on.
Result<UniqueFd> takeEndSignals() {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &ends, nullptr) != 0) {
    return std::unexpected(sysError("sigprocmask", errno));
  }
  UniqueFd signals(::signalfd(-1, &ends, SFD_CLOEXEC));
  if (!signals.valid()) return std::unexpected(sysError("signalfd", errno));
  return signals;
}

void registerWith(int conn, const ClientLog& log) {
  if (auto sent = sendDatagram(conn, versionRequest); !sent) {
    const std::string text = "Error sending version request: " + sent.error().text;
    reportTimeStamped(text);
    log.logToFile(text);
    return;
  }
  log.logToFile("Sent: " + std::string(versionRequest));
}

enum class Written { whole, readerGone, failed };

// `line` to `out`, all of it; on failure other than a reader gone, the error is reported.
Written writeLine(int out, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(out, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return Written::readerGone;
    if (n <= 0) {
      reportTimeStamped("Error writing output: " + sysError("write", n < 0 ? errno : EIO).text);
      return Written::failed;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return Written::whole;
}

// Milliseconds until `idle` has passed since `heard`, computed without a time point beyond it
// (which could overflow the clock for a very long `idle`).
int pollMillis(Clock::time_point heard, std::chrono::nanoseconds idle) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle - (Clock::now() - heard));
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

int runWatch(const Config& config, std::chrono::nanoseconds idle, const ClientLog& log, int out) {
  const auto serverAddr = resolveServer(config.ServerAddr, config.Port);
  if (!serverAddr) fatal("Error resolving address:" + serverAddr.error().text);
  const auto signals = takeEndSignals();
  if (!signals) fatal("Error watching signals:" + signals.error().text);
  const auto conn = connectUdp(*serverAddr);
  if (!conn) fatal("Error connecting:" + conn.error().text);

  registerWith(conn->get(), log);
  auto heard = Clock::now();  // the last datagram, or the last registration
  pollfd watched[3] = {
      {conn->get(), POLLIN, 0},
      {signals->get(), POLLIN, 0},
      {out, 0, 0},  // only its error and hang-up are of interest
  };
  for (;;) {
    const int n = ::poll(watched, 3, pollMillis(heard, idle));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("Error waiting:" + sysError("poll", errno).text);
    if (watched[1].revents != 0) return 0;                          // SIGINT or SIGTERM
    if ((watched[2].revents & (POLLERR | POLLHUP)) != 0) return 0;  // nobody reads any more
    if ((watched[2].revents & POLLNVAL) != 0) watched[2].fd = -1;   // not pollable: writes tell
    if (n == 0) {
      registerWith(conn->get(), log);
      heard = Clock::now();
      continue;
    }
    if (watched[0].revents == 0) continue;
    const auto received = receiveWaiting(conn->get());
    if (!received) {
      const std::string text = "Error receiving: " + received.error().text;
      reportTimeStamped(text);
      log.logToFile(text);
      heard = Clock::now();
      continue;
    }
    if (!*received) continue;
    heard = Clock::now();
    const std::string line = escapeForLog(**received);
    log.logToFile("Received: " + line);
    switch (writeLine(out, line + "\n")) {
      case Written::whole:
        break;
      case Written::readerGone:
        return 0;
      case Written::failed:
        return 1;
    }
  }
}
