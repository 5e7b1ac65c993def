// The watcher's loop: one poll over the socket, a signalfd for SIGINT and SIGTERM, and standard
// output (whose reader going away shows as an error on it), with the re-registration as the
// poll's timeout. Each datagram is one line, every control byte escaped, written at once.
#include "script/watch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>

#include <string>

#include "core/console_output.h"
#include "core/datagram_receive.h"
#include "core/escape.h"
#include "core/poll_millis.h"
#include "core/server_connection.h"
#include "core/signal_set.h"
#include "core/udp_conn.h"
#include "core/unique_fd.h"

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
  if (auto sent = sendVersionRequest(conn, log); !sent) reportTimeStamped(sent.error().text);
}

}  // namespace

int runWatch(const Config& config, std::chrono::nanoseconds idle, const ClientLog& log, int out) {
  const Endpoint serverAddr = resolveServerOrExit(config);
  // SIGINT and SIGTERM end the watch through the poll below, with status 0.
  const SignalBlock blocked(endSignals());
  const auto signals = openSignalFd(endSignals());
  if (!signals) fatal("Error watching signals:" + signals.error().text);
  const UniqueFd conn = connectOrExit(serverAddr);

  registerWith(conn.get(), log);
  auto heard = Clock::now();  // the last datagram, or the last registration
  pollfd watched[3] = {
      {conn.get(), POLLIN, 0},
      {signals->get(), POLLIN, 0},
      {out, 0, 0},  // only its error and hang-up are of interest
  };
  for (;;) {
    // The time left of `idle` with no time point beyond it, which could overflow the clock for
    // a very long `idle`.
    const int n = ::poll(watched, 3, pollMillis(idle - (Clock::now() - heard)));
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
      registerWith(conn.get(), log);
      heard = Clock::now();
      continue;
    }
    if (watched[0].revents == 0) continue;
    const auto received = receiveWaiting(conn.get());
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
