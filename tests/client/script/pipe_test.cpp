// -pipe as a script uses it: lines on standard input, each reply on standard output in their
// order, and the exit status. Against the real server, checked against the same requests sent
// one at a time to a second one; and against a stand-in server that loses datagrams, sends set
// notices in between, answers a resend twice, stays silent or loses some lines for good. A wide
// window's sockets: how many the server sees, and which of them a reply must come back to.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/client_harness.h"
#include "common/ledger_harness.h"
#include "common/temp_dir.h"

namespace {

using harness::ClientProcess;
using harness::expectTimeStamped;
using harness::FakeServer;
using harness::freePort;
using harness::Ledger;
using harness::oracle;
using std::chrono::milliseconds;
using test_common::TempDir;
using namespace std::string_literals;

// How much of its input a run's client takes: all of it, or possibly only a first part, as a
// client does that ends on a usage error or on a line it refuses, maybe before the test has
// written the rest (the write then finds no reader and cannot be a check of the test).
enum class Reads { all, maybeFirstPart };

class Pipe : public testing::Test {
 protected:
  // Starts the client with `args`, types `input` and closes its standard input.
  ClientProcess& run(std::vector<std::string> args, std::string_view input,
                     Reads reads = Reads::all) {
    clients_.emplace_back(std::make_unique<ClientProcess>(TES_LG_CL_PATH, args, dir_.path()));
    EXPECT_TRUE(clients_.back()->started());
    const bool typed = clients_.back()->type(input);
    if (reads == Reads::all) {
      EXPECT_TRUE(typed);
    }
    clients_.back()->closeInput();
    return *clients_.back();
  }
  static std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir_;
  std::vector<std::unique_ptr<ClientProcess>> clients_;
};

// `bytes` as -escaped reads it back: backslashes doubled, control bytes and 0x7F up as \xNN.
std::string escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xF];
    } else {
      line += ch;
    }
  }
  return line;
}

TEST_F(Pipe, EveryRequestFormEndsAsIfSentOneAtATime) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  const auto otherPort = freePort();
  Ledger sequential(otherPort);  // gets the same requests one at a time
  ASSERT_TRUE(sequential.ready());

  const std::string help = "/help";
  const std::vector<std::string> requests = {
      "colour=blue",
      "colour",
      "nokey",
      "version",
      help,
      "x=version=1",
      "",
      "dup=1",
      "dup=2",
      "dup=3",
      "dup",
      "dup=4",
      "dup",
      "two\nlines=a\0b\r"s,
      "two\nlines",
      "nul\0key=\x7f\xff"s,
      "nul\0key"s,
      "back\\slash=\\x41",
      "back\\slash",
      "a=b=c",
      "a",
      "same1=v",
      "same2=v",
      "=empty key",
      "",
      "empty value=",
      "empty value",
      "cr at end\r=1",
      "cr at end\r",
      std::string(4096, 'k'),
      "big=" + std::string(4092, 'v'),
      "big",
  };
  std::string input;
  for (const auto& request : requests) input += escaped(request) + "\n";
  auto& client = run({"-addr", at(port), "-pipe", "-escaped", "-window", "8"}, input);
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.err, "");

  std::string expected;
  for (const auto& request : requests) expected += oracle(otherPort, request) + "\n";
  EXPECT_EQ(client.out, expected);
  for (const auto& key :
       std::vector<std::string>{"colour", "dup", "two\nlines", "nul\0key"s, "back\\slash", "a",
                                "same1", "same2", "", "empty value", "cr at end\r", "big"}) {
    EXPECT_EQ(oracle(port, key), oracle(otherPort, key)) << key;
  }
  // The replies that matter, spelt out.
  for (const auto& reply :
       {"INSERTED VALUE 'blue'\ncolour=blue\nERROR: Query 'nokey' not found.\n"s,
        "dup=3\nINSERTED VALUE '4'\ndup=4\n"s, "two\nlines=a\0b\r\n"s, "nul\0key=\x7f\xff\n"s,
        "back\\slash=\\x41\n"s, "\nERROR: Query '' not found.\n"s,
        "big=" + std::string(4092, 'v')}) {
    EXPECT_NE(client.out.find(reply), std::string::npos) << testing::PrintToString(reply);
  }
}

// What `tes_lg_journal dump` writes of `journal`: the live records in their order, escaped.
std::string dumpOf(const std::string& journal, const std::string& cwd) {
  ClientProcess tool(TES_LG_JOURNAL_PATH, {"dump", journal}, cwd);
  tool.closeInput();
  EXPECT_EQ(tool.waitForExit(), 0) << tool.err;
  return tool.out;
}

// tes_lg_journal dump J | tes_lg_cl -addr ... -pipe -escaped copies a store: the second server's
// journal dumps to the same lines, so it holds the same records in the same order.
TEST_F(Pipe, ADumpedStoreLoadsIntoAnotherServerWithTheSameRecordsInOrder) {
  const auto sourcePort = freePort();
  Ledger source(sourcePort, {"-j", "records.journal"});
  ASSERT_TRUE(source.ready());
  for (const auto& insertion :
       {"nul\0key=a\0b"s, "lf\nkey=line\nend"s, "cr=\r"s, "del=\x7f"s, "high=\xff\xfe"s,
        "eq=a=b=c"s, "=empty key"s, "empty value="s, "back\\slash=\\x41"s, "nul\0key=again"s}) {
    ASSERT_EQ(oracle(sourcePort, insertion).rfind("INSERTED VALUE '", 0), 0U) << insertion;
  }
  const std::string dump = dumpOf(source.file("records.journal"), dir_.path());
  ASSERT_EQ(std::count(dump.begin(), dump.end(), '\n'), 9) << dump;

  const auto targetPort = freePort();
  Ledger target(targetPort, {"-j", "records.journal"});
  ASSERT_TRUE(target.ready());
  auto& client = run({"-addr", at(targetPort), "-pipe", "-escaped"}, dump);
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(dumpOf(target.file("records.journal"), dir_.path()), dump);
  EXPECT_EQ(oracle(targetPort, "nul\0key"s), "nul\0key=again"s);
  EXPECT_EQ(oracle(targetPort, "lf\nkey"s), "lf\nkey=line\nend"s);
}

TEST_F(Pipe, LinesAreTakenAsTheyAreWithoutEscaped) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  auto& client = run({"-addr", at(port), "-pipe"}, "k=a\\x41\r\nk\n\nlast=no line end");
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out,
            "INSERTED VALUE 'a\\x41'\nk=a\\x41\nERROR: Query '' not found.\n"
            "INSERTED VALUE 'no line end'\n");
}

// The stand-in's protocol, for the lines of the test below: insertions, retrievals, version.
std::string keyOf(const std::string& request) { return request.substr(0, request.find('=')); }

std::string apply(std::map<std::string, std::string>& store, const std::string& request) {
  if (request == "version") return "Quorbell's Tessaline_Ledger Version 1.4";
  const auto eq = request.find('=');
  if (eq == std::string::npos) {
    const auto found = store.find(request);
    return found == store.end() ? "ERROR: Query '" + request + "' not found."
                                : request + "=" + found->second;
  }
  store[request.substr(0, eq)] = request.substr(eq + 1);
  return "INSERTED VALUE '" + request.substr(eq + 1) + "'";
}

// The stand-in drops the first send of every third line and answers every other datagram, a set
// notice before each reply; it counts a request that arrives while a dropped one of its key is
// still unanswered. The lines are all different, so the stand-in knows each datagram's line.
TEST_F(Pipe, LostDatagramsAreSentAgainAndEachReplyIsPrintedOnceInOrder) {
  // Lines 3, 6, 9, ... lose their first send; some of them have a key or a reply that a later
  // line shares, which must then wait for them.
  const std::vector<std::string> lines = {
      "a=1",      "d=1",     "d=2", "b=2",   "d=3",     "a", "c=5", "same0=76", "same1=77",
      "same2=77", "version", "d=4", "k=v=w", "nothing", "d", "e=6", "c",        "last=9",
  };
  std::string input;
  for (const auto& line : lines) input += line + "\n";

  FakeServer server;
  auto& client = run({"-addr", at(server.port()), "-pipe", "-timeout", "2s"}, input);

  std::map<std::string, std::string> store;
  std::set<std::string> seen, dropped, answered;
  int overlaps = 0, strangers = 0;
  const auto deadline = harness::Clock::now() + 4 * harness::kPatience;
  while (answered.size() < lines.size() && harness::Clock::now() < deadline) {
    const auto datagram = server.receive(milliseconds{100});
    if (!datagram) continue;
    const auto line = std::find(lines.begin(), lines.end(), *datagram);
    if (line == lines.end()) {
      ++strangers;
      continue;
    }
    for (const auto& lost : dropped) {
      const bool sameReply = lost.find('=') != std::string::npos &&
                             datagram->find('=') != std::string::npos &&
                             lost.substr(lost.find('=')) == datagram->substr(datagram->find('='));
      if (lost != *datagram && (keyOf(lost) == keyOf(*datagram) || sameReply)) ++overlaps;
    }
    if (seen.insert(*datagram).second && (line - lines.begin()) % 3 == 2) {
      dropped.insert(*datagram);
      continue;
    }
    dropped.erase(*datagram);
    answered.insert(*datagram);
    ASSERT_TRUE(server.reply("127.0.0.9 set value for " + keyOf(*datagram)));
    ASSERT_TRUE(server.reply(apply(store, *datagram)));
  }
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(strangers, 0);

  std::map<std::string, std::string> oneAtATime;
  std::string expected;
  for (const auto& line : lines) expected += apply(oneAtATime, line) + "\n";
  EXPECT_EQ(client.out, expected);
  EXPECT_EQ(store, oneAtATime);
}

// The reply to the first copy of a resent retrieval arrives after the one to the second: it must
// be taken for neither the next line's request (the same text) nor anything else.
TEST_F(Pipe, ASecondReplyToAResendIsNotTakenForTheNextLine) {
  FakeServer server;
  auto& client = run({"-addr", at(server.port()), "-pipe", "-timeout", "5s"}, "k\nk\n");
  ASSERT_EQ(server.receive(), "k");  // not answered yet
  ASSERT_EQ(server.receive(), "k");  // the resend
  ASSERT_TRUE(server.reply("k=old"));
  ASSERT_TRUE(server.reply("k=old"));  // late, for the first copy
  ASSERT_EQ(server.receive(), "k");    // the second line
  ASSERT_TRUE(server.reply("k=new"));
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, "k=old\nk=new\n");
}

TEST_F(Pipe, ASilentServerEndsTheRunWithinTheTimeoutNamingTheLine) {
  FakeServer server;
  auto& client = run({"-addr", at(server.port()), "-pipe", "-timeout", "1s", "-log", "pipe.log"},
                     "first=1\na\x1b[2Jb\nthird=3\n");
  ASSERT_EQ(server.receive(), "first=1");
  ASSERT_TRUE(server.reply("INSERTED VALUE '1'"));
  EXPECT_EQ(client.waitForExit(), 1);
  EXPECT_EQ(client.out, "INSERTED VALUE '1'\n");
  const std::string noReply =
      "No reply from 127.0.0.1:" + server.portText() + " to line 2: 'a\\x1b[2Jb'";
  expectTimeStamped(client.err, noReply);
  const auto sent = server.drain();
  EXPECT_GE(std::count(sent.begin(), sent.end(), "a\x1b[2Jb"), 2);  // sent again
  const std::string log = dir_.read("pipe.log");
  EXPECT_EQ(log.substr(0, 14), "Sent: first=1\n");
  EXPECT_NE(log.find("Received: INSERTED VALUE '1'\n"), std::string::npos);
  EXPECT_NE(log.find("Sent: a\\x1b[2Jb\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with(noReply + "\n")) << log;
}

// True once `pid` has ended, without reaping it: waitForExit still reads its output to the end.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Plays the server for `client` until it ends: every datagram is applied to `store` and answered,
// except the copies of the `lost` lines, which are dropped. The client's exit status.
std::optional<int> serveUntilExit(FakeServer& server, ClientProcess& client,
                                  std::map<std::string, std::string>& store,
                                  const std::set<std::string>& lost) {
  const auto deadline = harness::Clock::now() + 2 * harness::kPatience;
  while (harness::Clock::now() < deadline) {
    if (const auto datagram = server.receive(milliseconds{20})) {
      if (!lost.contains(*datagram)) {
        EXPECT_TRUE(server.reply(apply(store, *datagram)));
      }
      continue;
    }
    if (hasEnded(client.pid())) break;
  }
  return client.waitForExit();
}

// Lines sent together share one deadline; when some of them get no reply, the line named must be
// the first of them, with every reply before it printed and none after it, so that the run
// started again from the named line gives the rest of the replies, line for line. The lines
// after a lost one are answered (and stored) all the same; only "e", of a lost line's key,
// waits for it, and the lines after it with it.
TEST_F(Pipe, ALostReplyNamesTheFirstLineWithoutOneAndARerunFromItResumes) {
  const std::vector<std::string> lines = {
      "a=1", "b=2", "a", "c=3",  "d=4",  "b", "e=5", "f=6",     "g=7",
      "h=8", "i=9", "c", "j=10", "k=11", "f", "e",   "last=12", "a",
  };
  std::map<std::string, std::string> oneAtATime;
  std::vector<std::string> expected;
  for (const auto& line : lines) expected.push_back(apply(oneAtATime, line) + "\n");

  const std::vector<std::set<std::string>> cases = {
      {"e=5", "h=8", "j=10"},  // lines 7, 10 and 13, sent together
      {"j=10", "h=8"},
      {"a=1", "b=2"},
      {"k=11"},
  };
  for (const auto& lost : cases) {
    const std::string name = testing::PrintToString(lost);
    std::size_t first = lines.size();
    for (std::size_t i = 0; i < lines.size() && first == lines.size(); ++i) {
      if (lost.contains(lines[i])) first = i;
    }
    std::string input;
    for (const auto& line : lines) input += line + "\n";

    std::map<std::string, std::string> store;
    FakeServer lossy;
    auto& broken = run({"-addr", at(lossy.port()), "-pipe", "-timeout", "1s"}, input);
    EXPECT_EQ(serveUntilExit(lossy, broken, store, lost), 1) << name;
    expectTimeStamped(broken.err, "No reply from 127.0.0.1:" + lossy.portText() + " to line " +
                                      std::to_string(first + 1) + ": '" + lines[first] + "'");
    std::string before;
    for (std::size_t i = 0; i < first; ++i) before += expected[i];
    EXPECT_EQ(broken.out, before) << name;

    // Again from the line named, on to the same store, which holds the later lines that were
    // answered but not printed.
    const auto named = std::stoul(broken.err.substr(broken.err.find(" to line ") + 9));
    std::string rest;
    for (std::size_t i = named - 1; i < lines.size(); ++i) rest += lines[i] + "\n";
    FakeServer whole;
    auto& rerun = run({"-addr", at(whole.port()), "-pipe", "-timeout", "1s"}, rest);
    EXPECT_EQ(serveUntilExit(whole, rerun, store, {}), 0) << name;
    std::string all;
    for (const auto& reply : expected) all += reply;
    EXPECT_EQ(broken.out + rerun.out, all) << name;
    EXPECT_EQ(store, oneAtATime) << name;
  }
}

TEST_F(Pipe, ALineThatCannotBeARequestEndsTheInputWithStatusTwo) {
  const auto port = freePort();
  Ledger server(port);
  ASSERT_TRUE(server.ready());
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{"-escaped"}, "a\\q=1", "Line 3: bad escape at byte 2 (\\\\ or \\xNN expected)"},
      {{"-escaped"}, "a=\\x4", "Line 3: bad escape at byte 3 (\\\\ or \\xNN expected)"},
      {{}, std::string(4097, 'r'), "Line 3: a request of 4097 bytes, longer than 4096"},
      {{"-escaped"},
       "\\x41" + std::string(4096, 'r'),
       "Line 3: a request of 4097 bytes, longer than 4096"},
      {{}, std::string(65536, 'r'), "Line 3: longer than 65535 bytes"},
  };
  for (const auto& [extra, bad, error] : cases) {
    std::vector<std::string> args = {"-addr", at(port), "-pipe"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto& client = run(args, "one=1\none\n" + bad + "\nnever=sent\n", Reads::maybeFirstPart);
    EXPECT_EQ(client.waitForExit(), 2) << error;
    EXPECT_EQ(client.out, "INSERTED VALUE '1'\none=1\n") << error;
    expectTimeStamped(client.err, error);
  }
  EXPECT_EQ(oracle(port, "never"), "ERROR: Query 'never' not found.");
}

TEST_F(Pipe, UsageErrorsEndWithStatusTwoBeforeAnythingIsSent) {
  FakeServer server;
  const std::string addr = at(server.port());
  const std::string usageStart = "Usage of "s + TES_LG_CL_PATH + ":\n  -addr string\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-pipe"}, "a server address is needed: give -addr HOST:PORT or -config FILE"},
      {{"-addr", addr, "-pipe", "colour"},
       "-pipe takes no requests: it reads them from standard input"},
      {{"-addr", addr, "-pipe", "-watch"}, "-pipe and -watch cannot be combined"},
      {{"-addr", addr, "-escaped", "colour"}, "-escaped needs -pipe"},
      {{"-addr", addr, "-escaped"}, "-escaped needs -pipe"},
      {{"-addr", addr, "-pipe", "-window", "0"},
       "invalid value \"0\" for flag -window: not from 1 to 1024"},
      {{"-addr", addr, "-pipe", "-window=1025"},
       "invalid value \"1025\" for flag -window: not from 1 to 1024"},
      {{"-addr", addr, "-pipe", "-window", "-3"},
       "invalid value \"-3\" for flag -window: not from 1 to 1024"},
      {{"-addr", addr, "-pipe", "-window", "8x"},
       "invalid value \"8x\" for flag -window: parse error"},
      {{"-addr", addr, "-pipe", "-window", ""}, "invalid value \"\" for flag -window: parse error"},
      {{"-addr", addr, "-pipe=yes"}, "invalid boolean value \"yes\" for -pipe: parse error"},
  };
  for (const auto& [args, error] : cases) {
    auto& client = run(args, "colour=blue\n", Reads::maybeFirstPart);
    EXPECT_EQ(client.waitForExit(), 2) << error;
    EXPECT_EQ(client.err.substr(0, error.size() + 1 + usageStart.size()), error + "\n" + usageStart)
        << error;
    EXPECT_EQ(client.out, "") << error;
  }
  EXPECT_EQ(server.drain(), std::vector<std::string>{});
}

// Where `out` first differs from `expected`: a line or two of each, for a failure message short
// enough to read; empty when they are equal.
std::string firstDifference(const std::string& out, const std::string& expected) {
  if (out == expected) return "";
  const auto at = static_cast<std::size_t>(
      std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first - out.begin());
  const auto lineStart = out.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = lineStart == std::string::npos || at == 0 ? 0 : lineStart + 1;
  return "line " + std::to_string(std::count(out.begin(), out.begin() + from, '\n') + 1) +
         ": got " + testing::PrintToString(out.substr(from, 40)) + ", expected " +
         testing::PrintToString(expected.substr(from, 40));
}

// The clients the server's log.txt names in its "New client connected" lines, read again until
// there are `count` of them or the patience has run out.
std::vector<std::string> connectedClients(const Ledger& server, std::size_t count) {
  constexpr std::string_view kConnected = "New client connected: ";
  const auto deadline = harness::Clock::now() + harness::kPatience;
  for (;;) {
    std::vector<std::string> clients;
    std::ifstream log(server.file("log.txt"));
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with(kConnected)) clients.push_back(line.substr(kConnected.size()));
    }
    if (clients.size() >= count || harness::Clock::now() >= deadline) return clients;
    std::this_thread::sleep_for(milliseconds{20});
  }
}

// A window of 64 or less keeps to one socket; a wider one takes a socket per 64 of its requests,
// each a client of its own to the server, and the replies still come out in the order of the
// lines, however the sockets' replies came in between them.
TEST_F(Pipe, AWideWindowSpreadsItsRequestsOverASocketPerSixtyFour) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(i % 400);
    if (i % 5 == 4) {
      lines.push_back("none" + std::to_string(i));
    } else if (i % 3 == 2) {
      lines.push_back("k" + std::to_string((i * 7) % 400));
    } else {
      lines.push_back(key + "=v" + std::to_string(i));
    }
  }
  std::map<std::string, std::string> oneAtATime;
  std::string input, expected;
  for (const auto& line : lines) {
    input += line + "\n";
    expected += apply(oneAtATime, line) + "\n";
  }
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"64", 1}, {"127", 1}, {"128", 2}, {"256", 4}, {"1024", 4},
  };
  for (const auto& [window, sockets] : cases) {
    const auto port = freePort();
    Ledger server(port);
    ASSERT_TRUE(server.ready());
    auto& client = run({"-addr", at(port), "-pipe", "-window", window}, input);
    EXPECT_EQ(client.waitForExit(), 0) << window;
    EXPECT_EQ(client.err, "") << window;
    EXPECT_EQ(firstDifference(client.out, expected), "") << window;
    const auto clients = connectedClients(server, sockets);
    EXPECT_EQ(clients.size(), sockets) << window;
    EXPECT_EQ(std::set<std::string>(clients.begin(), clients.end()).size(), sockets) << window;
  }
}

// Two sockets: line 1 on the first, line 2 on the second. The reply to line 2 that comes back to
// the first socket is not line 2's, even in front of line 1's own reply there; a resend leaves
// from the socket of the first copy.
TEST_F(Pipe, AReplyAnswersOnlyARequestSentOnTheSocketItArrivesOn) {
  FakeServer server;
  auto& client =
      run({"-addr", at(server.port()), "-pipe", "-window", "128", "-timeout", "5s"}, "b\na\n");
  // The first copy of each, then line 2's second (line 1's may come in between).
  std::map<std::string, FakeServer::Peer> from;
  std::optional<FakeServer::Peer> resentFrom;
  for (int datagrams = 0; datagrams < 10 && !resentFrom; ++datagrams) {
    const auto datagram = server.receive();
    ASSERT_TRUE(datagram.has_value());
    ASSERT_TRUE(*datagram == "a" || *datagram == "b") << *datagram;
    if (!from.emplace(*datagram, server.peer()).second && *datagram == "a") {
      resentFrom = server.peer();
    }
  }
  ASSERT_TRUE(resentFrom.has_value());
  EXPECT_NE(from.at("a").port(), from.at("b").port());
  EXPECT_EQ(resentFrom->port(), from.at("a").port());

  ASSERT_TRUE(server.sendTo(from.at("b"), "a=wrong socket"));
  ASSERT_TRUE(server.sendTo(from.at("b"), "b=1"));
  // Line 1 printed: the datagram in front of its reply has been taken, or skipped.
  ASSERT_TRUE(client.waitForOutput("b=1\n"));
  ASSERT_TRUE(server.sendTo(from.at("a"), "a=2"));
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, "b=1\na=2\n");
}

}  // namespace
