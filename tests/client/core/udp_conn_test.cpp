// Resolving the server's address, and sending on a connected socket whose server went away
// and came back; an interrupted send.
#include "core/udp_conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <cerrno>

#include <vector>

#include "common/client_harness.h"

namespace {

TEST(ResolveServer, LoopbackForNoHostAndTheAnyAddress) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"", "127.0.0.1:2001"},          {"0.0.0.0", "127.0.0.1:2001"},
      {"127.0.0.1", "127.0.0.1:2001"}, {"127.0.0.2", "127.0.0.2:2001"},
      {"localhost", "127.0.0.1:2001"},  // IPv4 preferred over ::1
  };
  for (const auto& [host, text] : cases) {
    const auto endpoint = resolveServer(host, 2001);
    ASSERT_TRUE(endpoint.has_value()) << host << ": " << endpoint.error().text;
    EXPECT_EQ(endpointText(*endpoint), text) << host;
  }
}

TEST(ResolveServer, PortsOutsideTheRangeAreRefused) {
  for (std::int64_t port : {0, 65535}) {
    const auto endpoint = resolveServer("", port);
    ASSERT_TRUE(endpoint.has_value()) << port;
    EXPECT_EQ(endpointText(*endpoint), "127.0.0.1:" + std::to_string(port));
  }
  for (std::int64_t port : {std::int64_t{-1}, std::int64_t{65536}, INT64_MIN, INT64_MAX}) {
    const auto endpoint = resolveServer("127.0.0.1", port);
    ASSERT_FALSE(endpoint.has_value()) << port;
    EXPECT_EQ(endpoint.error().text,
              "address 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }
}

// The refusal of an earlier datagram must neither fail a later send nor swallow its datagram.
TEST(SendDatagram, ARefusalReportedToTheSendStillSendsTheDatagram) {
  std::optional<harness::FakeServer> server(std::in_place);
  const auto port = server->port();
  server.reset();  // nothing listens there now
  const auto serverAddr = resolveServer("127.0.0.1", port);
  ASSERT_TRUE(serverAddr.has_value());
  const auto conn = connectUdp(*serverAddr);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  ASSERT_TRUE(sendDatagram(conn->get(), "lost").has_value());
  pollfd p{conn->get(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the port-unreachable report is pending
  ASSERT_TRUE(p.revents & POLLERR);

  server.emplace(port);  // the server is back
  ASSERT_EQ(server->port(), port);
  EXPECT_TRUE(sendDatagram(conn->get(), "delivered").has_value());
  EXPECT_EQ(server->receive(), "delivered");
}

// A stand-in for send(2) that fails with the errors in `script`, one per call, then sends.
struct ScriptedSend {
  static inline std::vector<int> script;
  static inline int calls = 0;
  static inline int sent = 0;
  static ssize_t send(int, const void*, std::size_t size, int) {
    const auto call = static_cast<std::size_t>(calls++);
    if (call < script.size()) {
      errno = script[call];
      return -1;
    }
    ++sent;
    return static_cast<ssize_t>(size);
  }
};

TEST(SendDatagram, AnInterruptedSendIsMadeAgainAndNeverCountedAsSent) {
  struct Case {
    std::vector<int> errors;  // before the send that goes through
    bool ok;
    int sent;  // sends that went through
  };
  const std::vector<Case> cases = {
      {{EINTR}, true, 1},
      {{EINTR, EINTR}, true, 1},
      {{EINTR, EINTR, EINTR, EINTR, EINTR}, true, 1},
      {{ECONNREFUSED}, true, 1},
      {{ECONNREFUSED, EINTR, EINTR}, true, 1},
      {{ECONNREFUSED, ECONNREFUSED}, true, 0},  // the server's port is unreachable
      {{EINTR, ECONNREFUSED, EINTR, ECONNREFUSED}, true, 0},
      {{EINTR, EMSGSIZE}, false, 0},
  };
  for (const auto& c : cases) {
    ScriptedSend::script = c.errors;
    ScriptedSend::calls = 0;
    ScriptedSend::sent = 0;
    const auto result = sendDatagram(-1, "payload", &ScriptedSend::send);
    const std::string name = testing::PrintToString(c.errors);
    EXPECT_EQ(result.has_value(), c.ok) << name;
    EXPECT_EQ(ScriptedSend::sent, c.sent) << name;
  }
}

}  // namespace
