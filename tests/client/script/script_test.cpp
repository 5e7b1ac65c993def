// The client as a script uses it: requests after the options, each reply on standard output and
// the exit status; -watch printing every datagram as one line. Against the real server on
// 127.0.0.1 (an oracle socket tells what it answers), and against a test socket that loses
// datagrams or stays silent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/client_harness.h"
#include "common/ledger_harness.h"
#include "common/temp_dir.h"
#include "common/terminal_harness.h"

namespace {

using harness::ClientProcess;
using harness::expectTimeStamped;
using harness::FakeServer;
using harness::freePort;
using harness::Ledger;
using harness::oracle;
using harness::Peer;
using std::chrono::milliseconds;
using test_common::TempDir;
using namespace std::string_literals;

// Each test gets its own temporary directory as the clients' working directory. The clients are
// held by unique_ptr, so the reference that run() returns stays valid when later runs grow the
// vector.
class Script : public testing::Test {
 protected:
  // Starts the client binary with these arguments in dir_ and closes its standard input. The
  // fixture owns the process until the test ends, and each call adds another process rather than
  // replacing one.
  ClientProcess& run(std::vector<std::string> args) {
    clients_.emplace_back(std::make_unique<ClientProcess>(TES_LG_CL_PATH, args, dir_.path()));
    EXPECT_TRUE(clients_.back()->started());
    clients_.back()->closeInput();  // a script's client reads no input
    return *clients_.back();
  }
  std::string at(std::uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir_;
  std::vector<std::unique_ptr<ClientProcess>> clients_;
};

// All the requests go to one client as arguments. Its standard output must be exactly the server's
// reply to each request, in argument order, each followed by one newline.
TEST_F(Script, EachRequestsReplyIsPrintedAsItsExactBytes) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  Peer other(port);
  // The s suffix makes this a std::string that keeps the embedded NUL; a plain literal would end
  // the value at that byte.
  other.send("raw=a\nb\0c\x1b[31m\xff"s);  // a value no command-line argument can hold
  ASSERT_TRUE(other.receive());

  const std::string longKey(4096, 'k');  // its refusal quotes it back: more than 4096 bytes
  const std::vector<std::string> requests = {
      "colour=blue", "colour", "nokey", "version", "/help", "", longKey, "raw", "a=b=c", "a",
  };
  std::vector<std::string> args = {"-addr", at(port)};
  args.insert(args.end(), requests.begin(), requests.end());
  auto& client = run(args);
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.err, "");

  std::string expected;
  // The oracle is asked after the client's run. The insertions repeat values already stored, and
  // the queries see the state the client left, so "colour" gives colour=blue.
  for (const auto& request : requests) expected += oracle(port, request) + "\n";
  EXPECT_EQ(client.out, expected);
  // The oracle is the server itself: the replies that matter, spelt out.
  for (const auto& reply :
       {"INSERTED VALUE 'blue'\ncolour=blue\nERROR: Query 'nokey' not found.\n"s,
        "\nERROR: Query '' not found.\n"s, "raw=a\nb\0c\x1b[31m\xff\n"s,
        "INSERTED VALUE 'b=c'\na=b=c\n"s, "ERROR: Query '" + longKey + "'"}) {
    // PrintToString shows the control bytes of a missing reply readably in the failure message.
    EXPECT_NE(client.out.find(reply), std::string::npos) << testing::PrintToString(reply);
  }
  // The run must not leave a client_log.log behind in its working directory.
  EXPECT_EQ(dir_.read("client_log.log"), "<missing>");
}

// On a terminal, NUL, ESC and CR are drawn as \xNN, while newline and tab pass through unchanged.
TEST_F(Script, OnATerminalControlBytesAreShownEscaped) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  Peer other(port);
  other.send("raw=a\nb\tc\0d\x1b[31m\r"s);
  ASSERT_TRUE(other.receive());
  harness::TerminalClient client(TES_LG_CL_PATH, {"-addr", at(port), "raw"}, dir_.path(), {});
  ASSERT_TRUE(client.started());
  const auto status = client.waitForExit();
  ASSERT_TRUE(status.has_value());
  // The status is a raw wait status, so it is decoded first; the client must have exited normally
  // with status 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The terminal turns each LF into CR LF on its way out.
  EXPECT_EQ(client.drawn, "raw=a\r\nb\tc\\x00d\\x1b[31m\\x0d\r\n");
}

// Another peer floods the server with insertions while five clients run. Each client's eight
// queries must still print exactly eight colour=blue lines and nothing on standard error.
TEST_F(Script, NoNoticeIsEverTakenForAReply) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(oracle(port, "colour=blue"), "INSERTED VALUE 'blue'");

  // Another client inserts without pause: every socket the server knows gets a notice each time.
  std::atomic<bool> stop = false;
  std::thread inserter([&] {
    Peer peer(port);
    // The loop is bounded both by the count and by stop. Each receive waits at most 100 ms, so the
    // thread notices stop soon after it is set.
    for (int i = 0; i < 20'000 && !stop; ++i) {
      peer.send("busy=" + std::to_string(i));
      (void)peer.receive(milliseconds{100});
    }
  });
  const std::vector<std::string> requests(8, "colour");
  std::vector<std::string> args = {"-addr", at(port)};
  args.insert(args.end(), requests.begin(), requests.end());
  for (int round = 0; round < 5; ++round) {
    auto& client = run(args);
    EXPECT_EQ(client.waitForExit(), 0) << round;
    std::string expected;
    for (std::size_t i = 0; i < requests.size(); ++i) expected += "colour=blue\n";
    EXPECT_EQ(client.out, expected) << round;
    EXPECT_EQ(client.err, "") << round;
  }
  // Without setting stop first, join would wait for all 20000 insertions.
  stop = true;
  inserter.join();
}

// The fake server drops the first two copies of the request and answers only the third. senders
// keeps where each dropped copy came from.
TEST_F(Script, ALostRequestIsSentAgainFromANewSocket) {
  FakeServer server;
  auto& client = run({"-addr", at(server.port()), "-timeout", "5s", "colour"});
  std::vector<FakeServer::Peer> senders;
  for (int lost = 0; lost < 2; ++lost) {
    ASSERT_EQ(server.receive(), "colour");  // dropped: no reply
    senders.push_back(server.peer());
  }
  ASSERT_EQ(server.receive(), "colour");
  // A notice that reaches an earlier socket (as if its reply had been lost) is no reply.
  ASSERT_TRUE(server.sendTo(senders[0], "127.0.0.9 set value for colour"));
  ASSERT_TRUE(server.sendTo(senders[1], "127.0.0.9 set value for colour"));
  ASSERT_TRUE(server.reply("colour=blue"));
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, "colour=blue\n");
  EXPECT_EQ(client.err, "");
}

// The address comes from a config file. The first request is answered and the second never is, so
// the run must end with status 1 after the 1 s timeout. The third request must never reach the
// server.
TEST_F(Script, ASilentServerEndsTheRunWithinTheTimeout) {
  FakeServer server;
  dir_.write("server.conf", at(server.port()) + "\n");
  auto& client = run({"-config", "server.conf", "-timeout", "1s", "-log", "run.log", "first=1",
                      "a\x1b[2Jb", "never sent"});
  ASSERT_EQ(server.receive(), "first=1");
  ASSERT_TRUE(server.reply("INSERTED VALUE '1'"));
  EXPECT_EQ(client.waitForExit(), 1);
  EXPECT_EQ(client.out, "INSERTED VALUE '1'\n");
  // The failed request is named with its escape byte shown as \x1b, so the terminal is not
  // cleared.
  const std::string noReply = "No reply from 127.0.0.1:" + server.portText() + " to 'a\\x1b[2Jb'";
  expectTimeStamped(client.err, noReply);
  const auto sent = server.drain();
  EXPECT_GE(sent.size(), 2u);  // sent again (how often depends on the machine's speed)
  // Every datagram drained after the answered one is a copy of the second request.
  EXPECT_EQ(sent, std::vector<std::string>(sent.size(), "a\x1b[2Jb"));
  const std::string resent = "Sent: a\\x1b[2Jb\n";
  std::string log = "Sent: first=1\nReceived: INSERTED VALUE '1'\n";
  for (std::size_t i = 0; i < sent.size(); ++i) log += resent;
  // The log gets one "Sent:" line per copy and, at its end, the same no-reply line that standard
  // error shows with a time stamp.
  EXPECT_EQ(dir_.read("run.log"), log + noReply + "\n");
  EXPECT_EQ(dir_.read("client_log.log"), "<missing>");
}

// For each bad command line: status 2, the error line followed by the usage text on standard
// error, nothing on standard output, and no datagram at the server.
TEST_F(Script, UsageErrorsEndWithStatusTwoBeforeAnythingIsSent) {
  FakeServer server;
  const std::string addr = at(server.port());
  const std::string usageStart = "Usage of "s + TES_LG_CL_PATH + ":\n  -addr string\n";
  const std::string noAddress = "a server address is needed: give -addr HOST:PORT or -config FILE";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"colour"}, noAddress},
      {{"-addr=", "colour"}, noAddress},
      {{"-watch"}, noAddress},
      {{"-addr", addr, "-timeout", "2", "colour"},
       "invalid value \"2\" for flag -timeout: parse error"},
      {{"-addr", addr, "-timeout", "0s", "colour"},
       "invalid value \"0s\" for flag -timeout: not a positive duration"},
      {{"-addr", addr, "-watch", "colour"}, "-watch takes no requests"},
  };
  for (const auto& [args, error] : cases) {
    auto& client = run(args);
    EXPECT_EQ(client.waitForExit(), 2) << error;
    // Only the prefix is compared: the error, a newline and the head of the usage text. The rest
    // of the usage listing is not checked.
    EXPECT_EQ(client.err.substr(0, error.size() + 1 + usageStart.size()), error + "\n" + usageStart)
        << error;
    EXPECT_EQ(client.out, "") << error;
  }
  EXPECT_EQ(server.drain(), std::vector<std::string>{});
  EXPECT_EQ(dir_.read("client_log.log"), "<missing>");
}

// With no requests the client prints its connect line and a prompt and sends version. With its
// input already closed by run, it exits 0. The file named by -log records the dialogue.
TEST_F(Script, TheDialogueLogsToTheFileThatLogNames) {
  FakeServer server;
  auto& client = run({"-addr", at(server.port()), "-log", "dialogue.log"});
  EXPECT_EQ(server.receive(), "version");
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, "Connected to UDP server at " + at(server.port()) + "\ntes_lg> ");
  EXPECT_EQ(dir_.read("dialogue.log"),
            "Connected to UDP server at " + at(server.port()) + "\nSent: version\n");
  EXPECT_EQ(dir_.read("client_log.log"), "<missing>");
}

// Two watchers are started with their flags in different orders. Each first prints the reply to
// its own version request, then one line per notice. A newline inside a key is printed as \x0a, so
// each datagram stays on one line.
TEST_F(Script, WatchersPrintEveryDatagramAsOneLine) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  const std::string version = oracle(port, "version");
  auto& first = run({"-addr", at(port), "-watch"});
  auto& second = run({"-watch", "-addr", at(port), "-log", "watch.log"});
  // Waiting for the version line puts both watchers in place at the server before the inserter
  // runs, so no notice can precede them.
  ASSERT_TRUE(first.waitForOutput(version + "\n"));
  ASSERT_TRUE(second.waitForOutput(version + "\n"));

  auto& inserter = run({"-addr", at(port), "colour=blue", "two\nlines=x"});
  EXPECT_EQ(inserter.waitForExit(), 0);
  const std::string notices =
      "127.0.0.1 set value for colour\n127.0.0.1 set value for two\\x0alines\n";
  EXPECT_TRUE(first.waitForOutput(notices));
  EXPECT_TRUE(second.waitForOutput(notices));

  // SIGTERM for one watcher and SIGINT for the other: both must end with status 0.
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.waitForExit(), 0);
  EXPECT_EQ(first.out, version + "\n" + notices);
  ASSERT_EQ(::kill(second.pid(), SIGINT), 0);
  EXPECT_EQ(second.waitForExit(), 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(dir_.read("watch.log"), "Sent: version\nReceived: " + version +
                                        "\nReceived: 127.0.0.1 set value for colour\n"
                                        "Received: 127.0.0.1 set value for two\\x0alines\n");
  EXPECT_EQ(dir_.read("client_log.log"), "<missing>");
}

// The fake server answers the watcher's version request, and the watcher prints the reply. The
// reader then closes its end of the output.
TEST_F(Script, AWatcherEndsWhenItsReaderGoesAway) {
  FakeServer server;
  auto& watcher = run({"-addr", at(server.port()), "-watch"});
  EXPECT_EQ(server.receive(), "version");
  ASSERT_TRUE(server.reply("v1"));
  ASSERT_TRUE(watcher.waitForOutput("v1\n"));
  watcher.closeOutput();  // nothing more arrives: the closed pipe alone must end it
  EXPECT_EQ(watcher.waitForExit(), 0);
  EXPECT_EQ(watcher.err, "");
}

TEST_F(Script, AWatcherRegistersAgainAfterItsServerRestarts) {
  const auto port = freePort();
  // Held in an optional so the server can be destroyed and built again on the same port within one
  // test.
  std::optional<Ledger> server(std::in_place, port);
  ASSERT_TRUE(server->ready());
  // -idle is set to 200ms here.
  auto& watcher = run({"-addr", at(port), "-watch", "-idle", "200ms"});
  ASSERT_TRUE(watcher.waitForOutput("Version"));

  server.reset();  // stopped by its pid: the new one knows no client
  server.emplace(port);
  ASSERT_TRUE(server->ready());
  // Within the re-registration interval the watcher is known again and gets the notices.
  const auto deadline = harness::Clock::now() + harness::kPatience;
  bool noticed = false;
  // Insertions repeat until a notice for one of them reaches the watcher or the harness's patience
  // runs out. Each check waits 100 ms, and each round also confirms that the new server stores the
  // value.
  while (!noticed && harness::Clock::now() < deadline) {
    EXPECT_EQ(oracle(port, "after=restart"), "INSERTED VALUE 'restart'");
    noticed = watcher.waitForOutput("127.0.0.1 set value for after\n", milliseconds{100});
  }
  EXPECT_TRUE(noticed) << watcher.out;
  ASSERT_EQ(::kill(watcher.pid(), SIGTERM), 0);
  EXPECT_EQ(watcher.waitForExit(), 0);
}

}  // namespace
