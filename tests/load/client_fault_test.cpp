// Faults around the client: its console closed or full, its server gone and back on the same
// port in mid-dialogue, and hostile input lines (NUL bytes, invalid UTF-8, lines at the reader's
// limit). The client keeps sending and shows what it receives, escaped; it never shows an error
// for a server that is down.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/child_process.h"
#include "common/client_harness.h"
#include "common/own_network.h"
#include "load_server.h"
#include "protocol/protocol.h"

namespace ledger::load {
namespace {

using harness::ClientProcess;
using harness::FakeServer;
using namespace std::string_view_literals;

enum class Stdout { closed, full };

// The client with its standard output closed (no descriptor 1 at all) or on /dev/full, its
// standard input on a pipe; killed by pid if it is still running at the end.
class ConsolelessClient {
 public:
  ConsolelessClient(const TempDir& dir, const std::string& addr, Stdout console) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::close(STDOUT_FILENO);
      if (console == Stdout::full) ::open("/dev/full", O_WRONLY);  // takes descriptor 1
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::execl(TES_LG_CL_PATH, TES_LG_CL_PATH, "-addr", addr.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    in_ = in[1];
  }
  ~ConsolelessClient() {
    if (in_ >= 0) ::close(in_);
    if (!reaped_) test_common::killAndReap(pid_);
  }
  ConsolelessClient(const ConsolelessClient&) = delete;
  ConsolelessClient& operator=(const ConsolelessClient&) = delete;

  void type(const std::string& text) {
    if (!test_common::writeToChild(in_, text)) std::abort();
  }
  // Ends the input and gives the exit status once the client has ended (within five seconds).
  std::optional<int> finish() {
    ::close(in_);
    in_ = -1;
    const auto status = test_common::reapWithin(pid_, std::chrono::seconds{5});
    if (!status) return std::nullopt;
    reaped_ = true;
    return test_common::shellStatus(*status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
};

TEST(ClientFault, WithoutAConsoleItKeepsSendingAndLogging) {
  const std::size_t lines = runSize(200, 2'000);
  for (const Stdout console : {Stdout::closed, Stdout::full}) {
    const char* name = console == Stdout::closed ? "stdout closed" : "stdout on /dev/full";
    TempDir dir;
    FakeServer server;
    ConsolelessClient client(dir, "127.0.0.1:" + server.portText(), console);
    EXPECT_EQ(server.receive(), "version") << name;
    std::size_t received = 0;
    for (std::size_t i = 0; i < lines; ++i) {
      client.type("line" + std::to_string(i) + "\n");
      if (server.receive() == "line" + std::to_string(i)) ++received;
      server.reply("reply" + std::to_string(i));
    }
    EXPECT_EQ(client.finish(), 0) << name;
    const std::string log = testing::readFile(dir.file("client_log.log"));
    reportFigure("client fault", std::string(name) + ": " + std::to_string(received) + " of " +
                                     std::to_string(lines) + " lines sent; " +
                                     std::to_string(countOf(log, "\nReceived: reply")) +
                                     " replies logged");
    EXPECT_EQ(received, lines) << name;
    EXPECT_EQ(countOf(log, "\nSent: line"), lines) << name;
    // No console text found its way into the log through a reused descriptor.
    EXPECT_EQ(countOf(log, "tes_lg> "), 0u) << name;
    EXPECT_EQ(countOf(log, "Connected to UDP server at"), 1u) << name;
  }
}

// The port must still be free when the server comes back. On the shared loopback any other
// program's bind of port 0 may take it while the server is down (under a parallel test run,
// hundreds of them); in a network namespace of the test's own (as root) nothing else binds.
// Without one the test runs on the shared loopback as before.
TEST(ClientFault, ServerStoppedAndStartedAgainOnTheSamePort) {
  const testing::OwnNetwork network;
  if (network.entered()) {
    ASSERT_TRUE(network.ready()) << "the namespace's loopback is down";
  }
  TempDir serverDir;
  TempDir clientDir;
  std::optional<LoadServer> server(std::in_place, serverDir);
  ASSERT_TRUE(server->ready());
  const int port = server->port();
  ClientProcess client(TES_LG_CL_PATH, {"-addr", "127.0.0.1:" + std::to_string(port)},
                       clientDir.path());
  ASSERT_TRUE(client.waitForOutput(std::string("Received: ") + std::string(kVersionReply)));
  client.type("before=1\n");
  ASSERT_TRUE(client.waitForOutput("INSERTED VALUE '1'"));

  server.reset();  // killed by pid
  const std::size_t whileDown = 20;
  for (std::size_t i = 0; i < whileDown; ++i) client.type("down" + std::to_string(i) + "\n");
  EXPECT_FALSE(client.waitForOutput("Error", 500ms)) << client.out;

  server.emplace(serverDir, LaunchOptions{.port = port});
  ASSERT_TRUE(server->ready());
  client.type("after=2\n");
  EXPECT_TRUE(client.waitForOutput("INSERTED VALUE '2'")) << client.out;
  client.type("before\n");  // the new server knows nothing of the old one's records
  EXPECT_TRUE(client.waitForOutput("ERROR: Query 'before' not found.")) << client.out;
  client.type("/exit\n");
  EXPECT_EQ(client.waitForExit(), 0);
  reportFigure("client fault", "server stopped and restarted on its port: " +
                                   std::to_string(whileDown) + " lines typed while it was down, " +
                                   std::to_string(countOf(client.out, "Error")) +
                                   " errors shown; replies shown again once it was back");
  EXPECT_EQ(countOf(client.out, "Error"), 0u);
  EXPECT_EQ(client.err, "");
  const std::string log = testing::readFile(clientDir.file("client_log.log"));
  EXPECT_EQ(countOf(log, "\nSent: down"), whileDown);
}

TEST(ClientFault, HostileLinesAreSentExactlyAndRepliesShownEscaped) {
  TempDir dir;
  FakeServer server;
  ClientProcess client(TES_LG_CL_PATH, {"-addr", "127.0.0.1:" + server.portText()}, dir.path());
  EXPECT_EQ(server.receive(), "version");

  const std::string nul("a\0b=c\0", 6);
  client.type(nul + "\n");
  EXPECT_EQ(server.receive(), nul);
  const std::string invalid = "\xff\xfe\xc0\xaf=\xed\xa0\x80\xf4\x90\x80\x80";
  client.type(invalid + "\r\n");
  EXPECT_EQ(server.receive(), invalid);
  server.reply("\x1b[2J\x1b]0;owned\x07\0end"sv);
  ASSERT_TRUE(client.waitForOutput("end\ntes_lg> "));
  EXPECT_NE(client.out.find("\\x1b[2J\\x1b]0;owned\\x07"), std::string::npos) << client.out;
  EXPECT_EQ(client.out.find_first_of("\x1b\x07"sv), std::string::npos);
  EXPECT_EQ(client.out.find('\0'), std::string::npos);

  // 65535 bytes and the LF fill the reader exactly: one line, too large for a datagram, so
  // its send fails and is reported; the client goes on.
  client.type(std::string(65535, 'x') + "\n");
  ASSERT_TRUE(client.waitForOutput("\nError sending message: "));
  client.type("next\n");
  EXPECT_EQ(server.receive(), "next");
  // One byte more does not fit: reading ends as at end of input, and nothing after it is sent.
  client.type(std::string(65536, 'y') + "\nnot sent\n");
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(server.receive(300ms), std::nullopt);
  const std::string log = testing::readFile(dir.file("client_log.log"));
  reportFigure("client fault",
               "NUL bytes and invalid UTF-8 sent byte for byte, control bytes in replies shown "
               "escaped; a 65535-byte line reported as a failed send, a 65536-byte line ends "
               "the input");
  EXPECT_EQ(firstRawControlByte(log), std::nullopt);
  EXPECT_EQ(client.out.find("Closing connection."), std::string::npos);
}

}  // namespace
}  // namespace ledger::load
