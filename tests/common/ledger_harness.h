// The real server for the script tests, and what they check it with: a free port, a peer socket
// that sends and receives, the oracle that asks the server what it answers, and the check of a
// time-stamped line on standard error.
#pragma once

#include <gtest/gtest.h>

#include "common/client_harness.h"
#include "common/temp_dir.h"

namespace harness {

// A UDP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t freePort() {
  FakeServer probe;
  return probe.port();
}

// A UDP peer (common/udp_peer.h) on 127.0.0.1 connected to `port`: it sends requests and
// receives what comes back, waiting kPatience unless told otherwise.
class Peer {
 public:
  explicit Peer(std::uint16_t port) {
    socket_.connect(test_common::SocketAddress::loopback(AF_INET, port));
  }

  void send(std::string_view payload) { (void)socket_.send(payload); }
  std::optional<std::string> receive(milliseconds timeout = kPatience) {
    return socket_.receive(timeout);
  }

 private:
  test_common::UdpPeer socket_;
};

// What the server answers `request` with, asked from a socket new to it (so the first datagram
// back is the reply).
inline std::string oracle(std::uint16_t port, std::string_view request) {
  Peer peer(port);
  peer.send(request);
  return peer.receive().value_or("<no reply>");
}

// The real server on 127.0.0.1:`port`, in its own directory; stopped by its pid when destroyed.
// Its console is not read: it goes on into a closed pipe, which it ignores.
class Ledger {
 public:
  // `more` are further options, such as "-j" and a journal in the server's directory.
  explicit Ledger(std::uint16_t port, const std::vector<std::string>& more = {})
      : process_(TESSALINE_LEDGER_PATH, arguments(port, more), dir_.path()) {
    ready_ = process_.waitForOutput("UDP Server listening on");
    process_.closeOutput();
  }
  [[nodiscard]] bool ready() const { return ready_; }
  // The server's working directory, where its log.txt (and a relative journal) are.
  std::string file(std::string_view name) const { return (dir_.path() / name).string(); }

 private:
  static std::vector<std::string> arguments(std::uint16_t port,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  test_common::TempDir dir_;
  ClientProcess process_;
  bool ready_ = false;
};

// `text` as the only line on standard error, after a "YYYY/MM/DD hh:mm:ss " time stamp.
inline void expectTimeStamped(const std::string& err, const std::string& text) {
  constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(err.size(), kForm.size()) << err;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = err[i] >= '0' && err[i] <= '9';
    EXPECT_TRUE(kForm[i] == 'd' ? digit : err[i] == kForm[i]) << err;
  }
  EXPECT_EQ(err.substr(kForm.size()), text + "\n");
}

}  // namespace harness
