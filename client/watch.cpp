// The watcher's loop: one poll over the socket, a signalfd for SIGINT and SIGTERM, and standard
// output (whose reader going away shows as an error on it), with the re-registration as the
// poll's timeout. Each datagram is one line, every control byte escaped, written at once.
#include "watch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <climits>
#include <string>

#include "console_signals.h"
#include "datagram_receive.h"
#include "escape.h"
#include "report.h"
#include "udp_conn.h"
#include "unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

sigset_t endSignals() {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  return ends;
}

void registerWith(int conn, const ClientLog& log) {
  if (auto sent = sendDatagram(conn, kVersionRequest); !sent) {
    const std::string text = "Error sending version request: " + sent.error().text;
    reportTimeStamped(text);
    log.logToFile(text);
    return;
  }
  log.logToFile("Sent: " + std::string(kVersionRequest));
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
  // SIGINT and SIGTERM end the watch through the poll below, with status 0.
  const SignalBlock blocked(endSignals());
  const auto signals = openSignalFd(endSignals());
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
    if (watched[1].revents != 0) {  // SIGINT or SIGTERM: taken, so that no unblocking ends us
      while (takeSignal(signals->get()) != 0) {
      }
      return 0;
    }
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
    if (auto written = writeAll(out, line + "\n"); !written) {
      if (written.error().errnum == EPIPE) return 0;  // nobody reads any more
      reportTimeStamped("Error writing output: " + written.error().text);
      return 1;
    }
  }
}
