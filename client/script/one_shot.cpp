// One request, one socket. The server registers a sender when it first hears from it and sends
// to each destination in order, so the first datagram that comes back to a socket new to it is
// the reply to that socket's request: a set notice can only follow. A resend therefore goes out
// from a new socket too, and only the newest socket is listened to, so that a notice reaching
// an earlier socket (whose reply was lost) is never taken for the reply.
#include "script/one_shot.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <optional>

#include "core/console_output.h"
#include "core/datagram_receive.h"
#include "core/escape.h"
#include "core/poll_millis.h"
#include "core/server_connection.h"
#include "core/udp_conn.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first resend comes after a quarter of the timeout, at most this long; each further one
// after twice the wait before it.
constexpr milliseconds kFirstResend{250};
constexpr milliseconds kShortestResend{1};
// A deadline further away is taken as this one: the clock's arithmetic must not overflow.
constexpr std::chrono::hours kLongestWait{24 * 365 * 100};

// The first datagram on `conn` until `until`; nullopt when none came.
Result<std::optional<std::string>> firstDatagram(int conn, Clock::time_point until) {
  for (;;) {
    pollfd ready{conn, POLLIN, 0};
    const int n = ::poll(&ready, 1, pollMillis(until - Clock::now()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("poll", errno));
    if (n == 0) return std::nullopt;
    auto received = receiveWaiting(conn);
    if (!received || *received) return received;
  }
}

// Sends `request` (again from a new socket each time) until its reply comes or `timeout` has
// passed: the reply, nullopt when none came, or the error text that ends the run.
Result<std::optional<std::string>> exchange(const Endpoint& serverAddr, std::string_view request,
                                            std::chrono::nanoseconds timeout,
                                            const ClientLog& log) {
  const auto deadline = Clock::now() + std::min<Clock::duration>(timeout, kLongestWait);
  auto wait = std::clamp<Clock::duration>(timeout / 4, kShortestResend, kFirstResend);
  for (;;) {
    const UniqueFd conn = connectOrExit(serverAddr);
    log.logToFile("Sent: " + escapeForLog(request));
    if (auto sent = sendDatagram(conn.get(), request); !sent) {
      return std::unexpected(Error{"Error sending message: " + sent.error().text});
    }
    auto reply = firstDatagram(conn.get(), std::min(deadline, Clock::now() + wait));
    if (!reply) return std::unexpected(Error{"Error receiving: " + reply.error().text});
    if (*reply || Clock::now() >= deadline) return reply;
    wait *= 2;
  }
}

}  // namespace

int runOneShot(const Config& config, std::span<const std::string> requests,
               std::chrono::nanoseconds timeout, const ClientLog& log, int out) {
  const Endpoint serverAddr = resolveServerOrExit(config);
  const std::string server = config.ServerAddr + ":" + std::to_string(config.Port);
  const bool terminal = ::isatty(out) == 1;

  for (const std::string& request : requests) {
    auto reply = exchange(serverAddr, request, timeout, log);
    if (reply && !*reply) {
      reply =
          std::unexpected(Error{"No reply from " + server + " to '" + escapeForLog(request) + "'"});
    }
    if (!reply) {
      log.logToFile(reply.error().text);
      reportTimeStamped(reply.error().text);
      return 1;
    }
    const std::string& receivedMessage = **reply;
    log.logToFile("Received: " + escapeForLog(receivedMessage));
    // To a pipe or a file the reply's bytes are exact; on a terminal no stored value may drive it.
    std::string shown = terminal ? escapeForConsole(receivedMessage) : receivedMessage;
    shown += '\n';
    if (auto written = writeAll(out, shown); !written) {
      reportTimeStamped("Error writing output: " + written.error().text);
      return 1;
    }
  }
  return 0;
}
