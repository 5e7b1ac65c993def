// The real server binary on loopback: replies and console lines byte for byte, log.txt equal to
// the console, the datagram size limit, start-up failures with their exit statuses, set notices
// between several clients, bursts handled as one datagram at a time, and survival of a console
// that went away.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/own_network.h"
#include "common/server_process.h"
#include "common/test_needs.h"
#include "protocol/protocol.h"

namespace ledger::testing {
namespace {

class Server : public ::testing::Test {
 protected:
  // Starts the server on `host` and a free port, and waits for its listening line.
  void start(const std::string& host = "127.0.0.1", int family = AF_INET) {
    port_ = freeUdpPort(family);
    server_ = std::make_unique<ServerProcess>(
        dir_, std::vector<std::string>{"-h", host, "-p", std::to_string(port_)});
    ASSERT_EQ(server_->nextLine(), "UDP Server listening on " + host + ":" + std::to_string(port_));
  }

  std::unique_ptr<UdpPeer> peer(int family = AF_INET) {
    return std::make_unique<UdpPeer>(family, port_);
  }

  // Sends `request` and expects exactly `reply` back.
  void exchange(UdpPeer& p, const std::string& request, const std::string& reply) {
    p.send(request);
    EXPECT_EQ(p.receive(), reply) << "request: " << request;
  }

  void expectLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) EXPECT_EQ(server_->nextLine(), line);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Server, AnswersEveryFormAndLogsItToConsoleAndFile) {
  start();
  auto client = peer();
  const std::string from = client->addressText();
  exchange(*client, "/help", std::string(kHelpReply));
  exchange(*client, "version", std::string(kVersionReply));
  exchange(*client, "a=version=b", std::string(kVersionRefusal));
  exchange(*client, "foo", "ERROR: Query 'foo' not found.");
  exchange(*client, "foo=bar", "INSERTED VALUE 'bar'");
  exchange(*client, "foo", "foo=bar");
  exchange(*client, "evil\nline=\x1b]0;x\x07", "INSERTED VALUE '\x1b]0;x\x07'");
  exchange(*client, "evil\nline", "evil\nline=\x1b]0;x\x07");
  exchange(*client, "", "ERROR: Query '' not found.");
  const std::vector<std::string> lines = {
      "New client connected: " + from,
      "Received message from " + from + ": /help",
      "Help sent to " + from,
      "Received message from " + from + ": version",
      "Version info sent to " + from,
      "Received message from " + from + ": a=version=b",
      "User attempted to modify 'version', response sent.",
      "Received message from " + from + ": foo",
      "Response sent to " + from + ": ERROR: Query 'foo' not found.",
      "Received message from " + from + ": foo=bar",
      "Received message from " + from + ": foo",
      "Response sent to " + from + ": foo=bar",
      "Received message from " + from + ": evil\\x0aline=\\x1b]0;x\\x07",
      "Received message from " + from + ": evil\\x0aline",
      "Response sent to " + from + ": evil\\x0aline=\\x1b]0;x\\x07",
      "Received message from " + from + ": ",
      "Response sent to " + from + ": ERROR: Query '' not found.",
  };
  expectLines(lines);
  // Each line is in the file by the time its reply has arrived.
  std::string log = "UDP Server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
  for (const auto& line : lines) log += line + "\n";
  EXPECT_EQ(readFile(dir_.file("log.txt")), log);
}

TEST_F(Server, LogFileIsTheConsoleByteForByteAndIsTruncatedAtStart) {
  {
    std::FILE* old = std::fopen(dir_.file("log.txt").c_str(), "w");
    std::fputs("a previous run's lines\n", old);
    std::fclose(old);
  }
  start();
  auto client = peer();
  exchange(*client, "k=v", "INSERTED VALUE 'v'");
  exchange(*client, "k", "k=v");
  const std::string console = "UDP Server listening on 127.0.0.1:" + std::to_string(port_) + "\n" +
                              server_->drainStdout(300ms);
  EXPECT_EQ(readFile(dir_.file("log.txt")), console);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("log.txt").c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IWUSR);
}

TEST_F(Server, DatagramOfExactly4096BytesIsHandledAndOneMoreIsRefusedWhole) {
  start();
  auto client = peer();
  const std::string fits(4096, 'q');
  exchange(*client, fits, "ERROR: Query '" + fits + "' not found.");
  client->send(std::string(4097, 'q'));
  EXPECT_EQ(client->receive(300ms), std::nullopt);
  exchange(*client, "version", std::string(kVersionReply));
  const std::string from = client->addressText();
  expectLines({"New client connected: " + from, "Received message from " + from + ": " + fits,
               "Response sent to " + from + ": ERROR: Query '" + fits + "' not found.",
               "Failed to read from UDP connection: message too long",
               "Received message from " + from + ": version", "Version info sent to " + from});
}

TEST_F(Server, ServesIpv6Loopback) {
  start("::1", AF_INET6);
  auto client = peer(AF_INET6);
  exchange(*client, "v6=yes", "INSERTED VALUE 'yes'");
  exchange(*client, "v6", "v6=yes");
  EXPECT_EQ(server_->nextLine(), "New client connected: " + client->addressText());
}

// The empty host is one socket for both families; IPv4 senders are written dotted, not mapped.
TEST_F(Server, EmptyHostServesBothFamilies) {
  start("", AF_INET6);
  auto v4 = peer(AF_INET);
  auto v6 = peer(AF_INET6);
  exchange(*v4, "shared=1", "INSERTED VALUE '1'");
  EXPECT_EQ(v6->receive(300ms), std::nullopt);  // not known yet: no notice
  exchange(*v6, "shared", "shared=1");
  exchange(*v6, "shared=2", "INSERTED VALUE '2'");
  EXPECT_EQ(v4->receive(), "::1 set value for shared");
  expectLines({"New client connected: " + v4->addressText(),
               "Received message from " + v4->addressText() + ": shared=1",
               "New client connected: " + v6->addressText()});
}

TEST_F(Server, SetNoticesGoToEveryOtherKnownClientAfterTheAcknowledgement) {
  start();
  auto alice = peer();
  auto bob = peer();
  auto carol = peer();
  exchange(*alice, "solo=1", "INSERTED VALUE '1'");  // the only client: nobody to tell
  exchange(*bob, "version", std::string(kVersionReply));
  exchange(*carol, "x", "ERROR: Query 'x' not found.");
  EXPECT_EQ(alice->receive(200ms), std::nullopt);

  exchange(*alice, "foo=bar", "INSERTED VALUE 'bar'");  // acknowledgement first
  EXPECT_EQ(bob->receive(), "127.0.0.1 set value for foo");
  EXPECT_EQ(carol->receive(), "127.0.0.1 set value for foo");
  EXPECT_EQ(alice->receive(200ms), std::nullopt);  // never its own notice

  exchange(*bob, "=empty", "INSERTED VALUE 'empty'");
  EXPECT_EQ(alice->receive(), "127.0.0.1 set value for ");
  EXPECT_EQ(carol->receive(), "127.0.0.1 set value for ");

  // A client that went away changes nothing for the others.
  carol->close();
  exchange(*alice, "k\n=\x01", "INSERTED VALUE '\x01'");
  EXPECT_EQ(bob->receive(), "127.0.0.1 set value for k\n");
  exchange(*bob, "k\n", "k\n=\x01");

  const std::string console = server_->drainStdout(300ms);
  for (const auto* who : {alice.get(), bob.get()}) {
    const std::string registration = "New client connected: " + who->addressText() + "\n";
    const auto first = console.find(registration);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(console.find(registration, first + 1), std::string::npos);
    EXPECT_EQ(console.find("Received message from " + who->addressText()),
              first + registration.size());
  }
  EXPECT_EQ(console.find("set value"), std::string::npos);  // the broadcast is not logged
}

// A client whose port is closed is forgotten when the system reports it, over IPv4, IPv6, and an
// IPv6 socket that serves IPv4 senders: once, without a receive failure, and a program that
// takes the port later gets no notice meant for the client.
TEST_F(Server, ClientWhosePortIsReportedClosedIsForgotten) {
  const struct {
    const char* host;
    int serverFamily;
    int peerFamily;
  } cases[] = {
      {"127.0.0.1", AF_INET, AF_INET}, {"::1", AF_INET6, AF_INET6}, {"", AF_INET6, AF_INET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    start(c.host, c.serverFamily);
    auto alice = std::make_unique<UdpPeer>(c.peerFamily, port_);
    auto bob = std::make_unique<UdpPeer>(c.peerFamily, port_);
    auto carol = std::make_unique<UdpPeer>(c.peerFamily, port_);
    const std::string a = alice->addressText(), b = bob->addressText(), cl = carol->addressText();
    const std::string notice =
        c.peerFamily == AF_INET ? "127.0.0.1 set value for k" : "::1 set value for k";
    exchange(*bob, "version", std::string(kVersionReply));
    exchange(*carol, "version", std::string(kVersionReply));
    exchange(*alice, "k=1", "INSERTED VALUE '1'");
    EXPECT_EQ(bob->receive(), notice);
    EXPECT_EQ(carol->receive(), notice);
    bob->close();
    exchange(*alice, "k=2", "INSERTED VALUE '2'");  // its notice finds bob's port closed
    // The report of bob's port is pending when carol's notice is sent: it still goes out.
    EXPECT_EQ(carol->receive(), notice);
    expectLines({"New client connected: " + b, "Received message from " + b + ": version",
                 "Version info sent to " + b, "New client connected: " + cl,
                 "Received message from " + cl + ": version", "Version info sent to " + cl,
                 "New client connected: " + a, "Received message from " + a + ": k=1",
                 "Received message from " + a + ": k=2",
                 "Client disconnected: " + b + " (port unreachable)"});
    bob->reopen();  // another program takes the port
    exchange(*alice, "k=3", "INSERTED VALUE '3'");
    EXPECT_EQ(carol->receive(), notice);
    // Had the insertion sent bob's port a notice, that would come before this reply.
    exchange(*bob, "version", std::string(kVersionReply));
    expectLines({"Received message from " + a + ": k=3", "New client connected: " + b,
                 "Received message from " + b + ": version", "Version info sent to " + b});
    EXPECT_EQ(server_->drainStdout(100ms), "");
  }
}

// "Heard from" is any datagram: the client that spoke recently stays although it came first.
TEST_F(Server, FullTableForgetsTheClientHeardFromLongestAgo) {
  port_ = freeUdpPort(AF_INET);
  server_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{"-m", "3", "-h", "127.0.0.1", "-p", std::to_string(port_)});
  ASSERT_EQ(server_->nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port_));
  auto alice = peer();
  auto bob = peer();
  auto carol = peer();
  auto dave = peer();
  for (auto* p : {alice.get(), bob.get(), carol.get(), alice.get()}) {
    exchange(*p, "version", std::string(kVersionReply));
  }
  exchange(*dave, "k=1", "INSERTED VALUE '1'");
  EXPECT_EQ(alice->receive(), "127.0.0.1 set value for k");
  EXPECT_EQ(carol->receive(), "127.0.0.1 set value for k");
  exchange(*bob, "version", std::string(kVersionReply));  // no notice came before the reply
  const std::string console = server_->drainStdout(300ms);
  const std::string b = bob->addressText(), c = carol->addressText(), d = dave->addressText();
  const std::string tail = "Client disconnected: " + b +
                           " (table full)\nNew client connected: " + d +
                           "\nReceived message from " + d + ": k=1\nClient disconnected: " + c +
                           " (table full)\nNew client connected: " + b + "\n";
  EXPECT_NE(console.find(tail), std::string::npos) << console;
  EXPECT_EQ(console.find("Client disconnected: " + alice->addressText()), std::string::npos);
}

// The output of a command, or nullopt when it fails.
std::optional<std::string> commandOutput(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[512];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Where a firewall drops the reports of closed ports, the bound alone keeps the table small:
// many ended sessions leave at most N clients, and an insertion sends at most N datagrams.
TEST_F(Server, BoundHoldsWhereAFirewallDropsTheReports) {
  OwnNetwork network;
  if (!network.ready()) GTEST_SKIP() << "no network namespace of its own (needs root)";
  port_ = freeUdpPort(AF_INET);
  const std::string rules =
      "add table inet ledger_test; "
      "add chain inet ledger_test out { type filter hook output priority 0; }; "
      "add rule inet ledger_test out icmp type destination-unreachable drop; "
      "add rule inet ledger_test out icmpv6 type destination-unreachable drop; "
      "add rule inet ledger_test out udp sport " +
      std::to_string(port_) + " counter";
  if (const auto reason = lacksProgram("nft")) GTEST_SKIP() << *reason;
  if (!commandOutput("nft '" + rules + "'")) GTEST_SKIP() << "nft cannot filter here";
  const auto sentByServer = [] {
    const auto listing = commandOutput("nft list chain inet ledger_test out");
    const auto at = listing ? listing->find("counter packets ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stol(listing->substr(at + 16));
  };
  constexpr int kBound = 4;
  server_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-m",
                                     std::to_string(kBound)});
  ASSERT_EQ(server_->nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port_));
  auto alice = peer();
  for (int session = 0; session < 12; ++session) {
    auto client = peer();
    exchange(*client, "version", std::string(kVersionReply));
    exchange(*alice, "k=" + std::to_string(session),
             "INSERTED VALUE '" + std::to_string(session) + "'");
  }
  const long before = sentByServer();
  exchange(*alice, "k=last", "INSERTED VALUE 'last'");
  exchange(*alice, "version", std::string(kVersionReply));  // a later batch: all notices are out
  const long sent = sentByServer() - before;
  ASSERT_GE(before, 0);
  EXPECT_EQ(sent, kBound + 1);  // the reply, a notice to each other client, the version reply

  // Never more than the bound in the table, as the log's lines count them.
  std::istringstream console(server_->drainStdout(300ms));
  int known = 0;
  int most = 0;
  int forgotten = 0;
  for (std::string line; std::getline(console, line);) {
    if (line.rfind("New client connected: ", 0) == 0) most = std::max(most, ++known);
    if (line.rfind("Client disconnected: ", 0) == 0) {
      --known;
      ++forgotten;
      EXPECT_NE(line.find(" (table full)"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(most, kBound);
  EXPECT_EQ(forgotten, 13 - kBound);
}

// A bad client or thread count is refused before log.txt is touched; a thread count that looks
// like "auto" is no exception.
TEST(ServerStart, BadCountsAreRefusedBeforeTheLogIsTouched) {
  const struct {
    const char* option;
    std::vector<const char*> values;
    const char* want;
  } cases[] = {
      {"-m", {"0", "1000001", "ten", "-5", ""}, "a whole number of clients from 1 to 1000000"},
      {"-t",
       {"0", "1025", "-1", "4x", "Auto", ""},
       "a whole number of threads from 1 to 1024, or auto"},
  };
  for (const auto& c : cases) {
    for (const char* value : c.values) {
      TempDir dir;
      {
        std::FILE* old = std::fopen(dir.file("log.txt").c_str(), "w");
        std::fputs("kept\n", old);
        std::fclose(old);
      }
      ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", c.option, value});
      EXPECT_EQ(server.waitExit(), 2) << c.option << " " << value;
      EXPECT_EQ(server.drainStderr(500ms), std::string("tessaline_ledger: invalid value '") +
                                               value + "' for " + c.option + ": want " + c.want +
                                               "\n");
      EXPECT_EQ(server.drainStdout(5ms), "") << c.option << " " << value;
      EXPECT_EQ(readFile(dir.file("log.txt")), "kept\n") << c.option << " " << value;
    }
  }
}

// Rotation under load: log.txt is moved away between requests while two clients keep sending,
// and SIGUSR1, or SIGHUP as a service manager's reload sends it, makes the server open a new one.
// The two files together are the console.
TEST_F(Server, SigusrOneAndSighupReopenLogTxtAndNoLineIsLostOrRepeated) {
  for (const int signal : {SIGUSR1, SIGHUP}) {
    SCOPED_TRACE(signal == SIGUSR1 ? "SIGUSR1" : "SIGHUP");
    start();
    auto alice = peer();
    auto bob = peer();
    const std::string rotated = dir_.file("log.txt.1");
    for (int round = 0; round < 30; ++round) {
      for (int i = 0; i < 10; ++i) {
        alice->send("a=" + std::to_string(i));
        bob->send("a");
      }
      if (round == 10) {
        ASSERT_EQ(std::rename(dir_.file("log.txt").c_str(), rotated.c_str()), 0);
        ASSERT_EQ(::kill(server_->pid(), signal), 0);
      }
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(alice->receive());
        ASSERT_TRUE(bob->receive());
      }
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_.file("log.txt")); ++i) {
      ::usleep(10'000);
    }
    exchange(*alice, "last", "ERROR: Query 'last' not found.");
    const std::string console = "UDP Server listening on 127.0.0.1:" + std::to_string(port_) +
                                "\n" + server_->drainStdout(300ms);
    const std::string before = readFile(rotated), after = readFile(dir_.file("log.txt"));
    EXPECT_EQ(before + after, console);
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after.find("Received message from " + alice->addressText() + ": last\n"),
              std::string::npos);
    EXPECT_TRUE(server_->running());
    server_.reset();
    std::remove(rotated.c_str());
  }
}

// A rotation that copies log.txt and truncates it in place leaves no hole of zero bytes before
// the next line.
TEST_F(Server, LogTxtTruncatedInPlaceGoesOnFromItsStart) {
  start();
  auto client = peer();
  exchange(*client, "version", std::string(kVersionReply));
  ASSERT_EQ(::truncate(dir_.file("log.txt").c_str(), 0), 0);
  exchange(*client, "k", "ERROR: Query 'k' not found.");
  const std::string from = client->addressText();
  EXPECT_EQ(readFile(dir_.file("log.txt")), "Received message from " + from +
                                                ": k\nResponse sent to " + from +
                                                ": ERROR: Query 'k' not found.\n");
}

// A reopen that fails keeps the old file and says so, for either signal; neither ends the
// server, which SIGTERM does.
TEST_F(Server, FailedReopenKeepsTheOldFileAndNeitherSignalEndsTheServer) {
  start();
  auto client = peer();
  ASSERT_EQ(std::rename(dir_.file("log.txt").c_str(), dir_.file("old").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("log.txt").c_str(), 0755), 0);
  std::string console = "UDP Server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
  for (const int signal : {SIGUSR1, SIGHUP}) {
    ASSERT_EQ(::kill(server_->pid(), signal), 0);
    EXPECT_EQ(server_->nextLine(), "Failed to reopen log.txt: open log.txt: Is a directory");
    exchange(*client, "version", std::string(kVersionReply));
    console +=
        "Failed to reopen log.txt: open log.txt: Is a directory\n" + server_->drainStdout(300ms);
  }
  EXPECT_EQ(readFile(dir_.file("old")), console);
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_EQ(server_->waitExit(), 128 + SIGTERM);
}

TEST_F(Server, KeepsServingWhenItsConsoleGoesAway) {
  start();
  server_->closeStdout();
  auto client = peer();
  for (int i = 0; i < 3; ++i)
    exchange(*client, "k=" + std::to_string(i), "INSERTED VALUE '" + std::to_string(i) + "'");
  exchange(*client, "k", "k=2");
  EXPECT_TRUE(server_->running());
  // The file still gets every line, before the reply.
  const std::string last = "Response sent to " + client->addressText() + ": k=2\n";
  EXPECT_NE(readFile(dir_.file("log.txt")).find(last), std::string::npos);
}

// What one-at-a-time handling gives for a run of datagrams, written down as they are sent: the
// log lines, and each client's datagrams in order.
struct Sequential {
  std::string log;
  std::map<const UdpPeer*, std::vector<std::string>> datagrams;

  void line(const std::string& text) { log += text + "\n"; }
  void to(const UdpPeer& peer, const std::string& datagram) {
    datagrams[&peer].push_back(datagram);
  }
};

// A burst queued while the server is stopped (more than one batch of it), with an oversized
// datagram, a client new in mid-burst, and insertions whose notices go to the clients known at
// that moment: the log is that of handling the datagrams one at a time in order of arrival, and
// every client gets its datagrams in that order.
//
// The peers hear only the server: under a parallel run, another test's server may still count
// an earlier socket on a peer's port among its clients and send it set notices, which are not
// this server's datagrams.
TEST_F(Server, BurstIsHandledAsOneDatagramAtATime) {
  start();
  auto alice = peer();
  auto bob = peer();
  auto carol = peer();
  auto dave = peer();
  for (auto* p : {alice.get(), bob.get(), carol.get(), dave.get()}) p->hearOnlyTheServer();
  Sequential expected;
  expected.line("UDP Server listening on 127.0.0.1:" + std::to_string(port_));
  for (auto* p : {alice.get(), bob.get(), carol.get()}) {
    exchange(*p, "version", std::string(kVersionReply));
    expected.line("New client connected: " + p->addressText());
    expected.line("Received message from " + p->addressText() + ": version");
    expected.line("Version info sent to " + p->addressText());
  }
  const std::string a = alice->addressText(), b = bob->addressText(), c = carol->addressText(),
                    d = dave->addressText();
  const std::string notice = "127.0.0.1 set value for ";

  ASSERT_TRUE(server_->pause());
  alice->send("k=1");
  expected.line("Received message from " + a + ": k=1");
  expected.to(*alice, "INSERTED VALUE '1'");
  expected.to(*bob, notice + "k");
  expected.to(*carol, notice + "k");  // dave is not known yet

  dave->send("k");
  expected.line("New client connected: " + d);
  expected.line("Received message from " + d + ": k");
  expected.line("Response sent to " + d + ": k=1");
  expected.to(*dave, "k=1");

  bob->send(std::string(5000, 'x'));
  expected.line("Failed to read from UDP connection: message too long");

  carol->send("k=2");
  expected.line("Received message from " + c + ": k=2");
  expected.to(*carol, "INSERTED VALUE '2'");
  for (auto* p : {alice.get(), bob.get(), dave.get()}) expected.to(*p, notice + "k");

  bob->send("version");
  expected.line("Received message from " + b + ": version");
  expected.line("Version info sent to " + b);
  expected.to(*bob, std::string(kVersionReply));

  for (int i = 0; i < 40; ++i) {  // 80 more datagrams: the burst is more than one batch
    const std::string value = std::to_string(i);
    alice->send("n=" + value);
    expected.line("Received message from " + a + ": n=" + value);
    expected.to(*alice, "INSERTED VALUE '" + value + "'");
    for (auto* p : {bob.get(), carol.get(), dave.get()}) expected.to(*p, notice + "n");
    bob->send("n");
    expected.line("Received message from " + b + ": n");
    expected.line("Response sent to " + b + ": n=" + value);
    expected.to(*bob, "n=" + value);
  }

  dave->send("x=version=1");
  expected.line("Received message from " + d + ": x=version=1");
  expected.line("User attempted to modify 'version', response sent.");
  expected.to(*dave, std::string(kVersionRefusal));

  carol->send(std::string(4097, 'y'));
  expected.line("Failed to read from UDP connection: message too long");
  carol->send("k");
  expected.line("Received message from " + c + ": k");
  expected.line("Response sent to " + c + ": k=2");
  expected.to(*carol, "k=2");
  server_->resume();

  for (auto* p : {alice.get(), bob.get(), carol.get(), dave.get()}) {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < expected.datagrams[p].size(); ++i) {
      // The whole burst's replies come after one resume; a loaded machine may take a while over
      // them, and only a lost datagram waits out this bound.
      const auto datagram = p->receive(10s);
      if (!datagram) break;
      got.push_back(*datagram);
    }
    EXPECT_EQ(got, expected.datagrams[p]) << p->addressText();
    EXPECT_EQ(p->receive(100ms), std::nullopt) << p->addressText();
  }
  // Every reply has arrived, so every line is in the file already.
  EXPECT_EQ(readFile(dir_.file("log.txt")), expected.log);
  EXPECT_EQ("UDP Server listening on 127.0.0.1:" + std::to_string(port_) + "\n" +
                server_->drainStdout(300ms),
            expected.log);
}

// The lines of a request are in log.txt by the time its reply (or the notice of its insertion)
// arrives, alone or in a batch: the file is read the moment each datagram is received.
TEST_F(Server, RequestsLinesAreInLogTxtWhenItsReplyArrives) {
  start();
  auto alice = peer();
  auto bob = peer();
  exchange(*alice, "version", std::string(kVersionReply));
  exchange(*bob, "version", std::string(kVersionReply));
  const std::string a = alice->addressText(), b = bob->addressText();
  const auto contains = [&](const std::string& lines) {
    return readFile(dir_.file("log.txt")).find(lines) != std::string::npos;
  };

  for (int i = 0; i < 20; ++i) {
    const std::string key = "q" + std::to_string(i);
    alice->send(key);
    ASSERT_EQ(alice->receive(), "ERROR: Query '" + key + "' not found.");
    EXPECT_TRUE(contains("Received message from " + a + ": " + key + "\nResponse sent to " + a +
                         ": ERROR: Query '" + key + "' not found.\n"))
        << key;
  }

  ASSERT_TRUE(server_->pause());
  alice->send("/help");
  bob->send("k=v");
  alice->send("k");
  server_->resume();
  ASSERT_EQ(alice->receive(), std::string(kHelpReply));
  EXPECT_TRUE(contains("Received message from " + a + ": /help\nHelp sent to " + a + "\n"));
  ASSERT_EQ(alice->receive(), "127.0.0.1 set value for k");
  EXPECT_TRUE(contains("Received message from " + b + ": k=v\n"));
  ASSERT_EQ(alice->receive(), "k=v");
  EXPECT_TRUE(contains("Received message from " + a + ": k\nResponse sent to " + a + ": k=v\n"));
  EXPECT_EQ(bob->receive(), "INSERTED VALUE 'v'");
}

// A batch's lines are written before any of its datagrams is sent. While the console pipe is
// full the server is held in its write, so neither the acknowledgement nor the notice can have
// gone out; once the pipe is read, both come.
TEST_F(Server, SendsNothingWhileItsConsoleLinesWaitForRoomInThePipe) {
  start();
  if (readFile("/proc/" + std::to_string(server_->pid()) + "/syscall").empty()) {
    GTEST_SKIP() << "the system does not show this process its child's system calls";
  }
  auto alice = peer();
  auto bob = peer();
  exchange(*bob, "version", std::string(kVersionReply));
  // Back in its receive, so that every line of that exchange is in the pipe before the filler.
  ASSERT_TRUE(server_->waitUntilBlockedIn({SYS_recvmmsg, SYS_recvmsg, SYS_recvfrom}));
  const std::string filler = server_->fillStdout();
  ASSERT_FALSE(filler.empty());
  alice->send("k=v");
  ASSERT_TRUE(server_->waitUntilBlockedIn({SYS_write, SYS_writev}));
  EXPECT_EQ(alice->receive(100ms), std::nullopt) << "a reply was sent before its log lines";
  EXPECT_EQ(bob->receive(0ms), std::nullopt) << "a notice was sent before its log lines";

  std::string console = server_->drainStdout(50ms);
  EXPECT_EQ(alice->receive(), "INSERTED VALUE 'v'");
  EXPECT_EQ(bob->receive(), "127.0.0.1 set value for k");
  console += server_->drainStdout(50ms);
  const std::string a = alice->addressText();
  EXPECT_TRUE(console.ends_with(filler + "New client connected: " + a + "\nReceived message from " +
                                a + ": k=v\n"))
      << console.substr(console.find_last_of('.') + 1);
}

TEST(ServerStart, FailuresEndTheProcessWithTheirStatus) {
  const struct {
    std::string host;
    std::string port;
    std::string linePrefix;
  } cases[] = {
      {"[::1]", "2001", "Failed to resolve UDP address: "},
      {"-p", "3000", "Failed to resolve UDP address: lookup -p: "},
      {"127.0.0.1", "65536", "Failed to resolve UDP address: "},
      {"127.0.0.1", "-1", "Failed to resolve UDP address: "},
      {"::2", "0", "Failed to listen on UDP address: bind [::2]:0: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerProcess server(dir, {"-h", c.host, "-p", c.port});
    EXPECT_EQ(server.waitExit(), 1) << c.host << " " << c.port;
    const auto line = server.nextLine(500ms);
    ASSERT_TRUE(line) << c.host;
    EXPECT_EQ(line->rfind(c.linePrefix, 0), 0u) << *line;
    EXPECT_EQ(readFile(dir.file("log.txt")), *line + "\n");
  }
}

TEST(ServerStart, PortAlreadyHeldIsAListenFailure) {
  TempDir dir;
  UdpPeer holder(AF_INET, 9);
  const std::string held = holder.addressText().substr(std::string("127.0.0.1:").size());
  ServerProcess server(dir, {"-h", "127.0.0.1", "-p", held});
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_EQ(server.nextLine(500ms),
            "Failed to listen on UDP address: bind 127.0.0.1:" + held + ": Address already in use");
}

// Workers share their port as one SO_REUSEPORT group, which a second server of the same user
// could join and take half of the datagrams of, each with a store of its own: its bind is
// refused as any second server's is.
TEST(ServerStart, ASecondServerWithWorkersIsRefusedTheFirstOnesPort) {
  TempDir firstDir;
  TempDir secondDir;
  const std::string port = std::to_string(freeUdpPort(AF_INET));
  ServerProcess first(firstDir, {"-h", "127.0.0.1", "-p", port, "-t", "2"});
  ASSERT_EQ(first.nextLine(), "UDP Server listening on 127.0.0.1:" + port);
  ServerProcess second(secondDir, {"-h", "127.0.0.1", "-p", port, "-t", "2"});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(second.nextLine(500ms),
            "Failed to listen on UDP address: bind 127.0.0.1:" + port + ": Address already in use");
  EXPECT_EQ(askOnce(AF_INET, std::stoi(port), "version"), std::string(kVersionReply));
}

TEST(ServerStart, UnwritableLogExitsWithStatusTwoAndWritesOnlyToStderr) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("log.txt").c_str(), 0755), 0);  // a directory cannot be opened
  ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0"});
  EXPECT_EQ(server.waitExit(), 2);
  EXPECT_EQ(server.drainStderr(500ms), "open log.txt: Is a directory\n");
  EXPECT_EQ(server.drainStdout(100ms), "");
}

TEST(ServerStart, EmptyPortIsChosenBySystemAndShownAsGiven) {
  TempDir dir;
  ServerProcess server(dir, {"-h", "127.0.0.1", "-p", ""});
  EXPECT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:");
  EXPECT_TRUE(server.running());
}

// Only the console lines are looked at: nothing is ever sent to the default host. The server
// binds the fixed default port, so it runs in a network namespace of its own, where it holds
// that port on nobody's network but the test's.
TEST(ServerStart, NoArgumentsPrintsTheHintsAndUsesTheDefaults) {
  OwnNetwork network;
  if (!network.ready()) GTEST_SKIP() << "no network namespace of its own (needs root)";
  TempDir dir;
  ServerProcess server(dir, {});
  EXPECT_EQ(server.nextLine(), "No arguments provided, using default host and port...");
  EXPECT_EQ(server.nextLine(), "usage: name -h HOSTNAME -p PORT");
  const auto line = server.nextLine();
  ASSERT_TRUE(line);
  // A build's fixed default host may not exist in the namespace; either way the default port is
  // the one tried.
  const bool listening = line->rfind("UDP Server listening on ", 0) == 0 && line->size() > 5 &&
                         line->substr(line->size() - 5) == ":2001";
  const bool busy = line->rfind("Failed to listen on UDP address: bind ", 0) == 0 &&
                    line->find(":2001: ") != std::string::npos;
  EXPECT_TRUE(listening || busy) << *line;
  // The line reaches the console before log.txt: wait (bounded) for the log's copy.
  std::string log;
  for (int i = 0; i < 500 && log.size() < line->size() + 1; ++i) {
    std::this_thread::sleep_for(10ms);
    log = readFile(dir.file("log.txt"));
  }
  EXPECT_EQ(log, *line + "\n");  // the hints are console-only
}

TEST(ServerStart, UnknownArgumentsPrintNoHints) {
  TempDir dir;
  const int port = freeUdpPort(AF_INET);
  ServerProcess server(dir, {"-x", "-h", "127.0.0.1", "-p", std::to_string(port)});
  EXPECT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace ledger::testing
