// What an operator sees of the real server binary on loopback: the messages to a stand-in for the
// service manager's notify socket (an abstract name and a path), the metrics file of "-s" and its
// atomic replacement, and the log of "-l events".
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exposition.h"
#include "common/notify_stand_in.h"
#include "common/server_process.h"
#include "net/receive_batch.h"
#include "protocol/protocol.h"

namespace ledger::testing {
namespace {

using test_common::NotifyStandIn;

std::string abstractName() {
  static int count = 0;
  return "@ledger-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

class Visible : public ::testing::Test {
 protected:
  // Starts the server on 127.0.0.1 and a free port with `args` added and `environment`.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             bool consoleFull = false) {
    port_ = freeUdpPort(AF_INET);
    std::vector<std::string> all{"-h", "127.0.0.1", "-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    server_ = std::make_unique<ServerProcess>(dir_, all, environment, consoleFull);
  }
  std::string listening() const {
    return "UDP Server listening on 127.0.0.1:" + std::to_string(port_);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// READY=1 comes only once the listening line is in log.txt (and, with a journal, after the line
// of its replay); then the status, which follows an insertion within two seconds. The console is
// full at the start: the server blocks in its first line's write (the listening line's, or the
// journal's before it), and must not be ready then.
TEST_F(Visible, ReadyFollowsTheListeningLineAndTheStatusFollowsTheRecords) {
  for (const bool abstract : {true, false}) {
    const bool journaled = !abstract;
    SCOPED_TRACE(abstract ? "abstract, no journal" : "path, journal");
    NotifyStandIn manager(abstract ? abstractName() : dir_.file("notify"));
    ASSERT_TRUE(manager.bound());
    const std::string journal = dir_.file("records.journal");
    std::string before;
    if (journaled) {
      std::ofstream(journal).flush();  // an empty journal: "Restored 0 records"
      before = "Restored 0 records from " + journal + "\n";
    }
    start(journaled ? std::vector<std::string>{"-j", journal} : std::vector<std::string>{},
          {manager.variable()}, true);
    ASSERT_TRUE(server_->waitUntilBlockedIn({SYS_write, SYS_writev}));
    EXPECT_EQ(manager.next(500ms), std::nullopt) << "ready before its lines were written";
    server_->drainStdout(100ms);
    const auto ready = manager.next(5s);
    ASSERT_EQ(ready, "READY=1");
    EXPECT_EQ(readFile(dir_.file("log.txt")), before + listening() + "\n");
    EXPECT_EQ(manager.waitFor("STATUS=", 3s), "STATUS=0 records, 0 clients, 0 requests/s");
    UdpPeer client(AF_INET, port_);
    client.send("colour=blue");
    ASSERT_EQ(client.receive(), "INSERTED VALUE 'blue'");
    const auto status = manager.waitFor("STATUS=1 records, 1 clients", 2s);
    EXPECT_TRUE(status) << "no status of the insertion within 2 s";
    server_.reset();
    std::remove(journal.c_str());
    std::remove(dir_.file("notify").c_str());
  }
}

// A notify socket full when the server says it is ready: the failure is logged, and once the
// socket has room the readiness comes with the status in one message, while the server serves.
// The test drains only after the failure line, so the first send surely found the socket full.
TEST_F(Visible, ReadyRefusedByAFullNotifySocketComesWithTheStatusOnceItHasRoom) {
  NotifyStandIn manager(abstractName());
  ASSERT_TRUE(manager.bound());
  ASSERT_TRUE(manager.fill());
  start({}, {manager.variable()});
  ASSERT_EQ(server_->nextLine(), listening());
  ASSERT_EQ(server_->nextLine(),
            "Failed to notify the service manager: sendto NOTIFY_SOCKET: Resource temporarily "
            "unavailable");
  UdpPeer client(AF_INET, port_);
  client.send("k=v");
  ASSERT_EQ(client.receive(), "INSERTED VALUE 'v'");
  EXPECT_EQ(manager.drain(), std::vector<std::string>{}) << "sent to a full socket";
  const auto ready = manager.waitFor("READY=1", 5s);
  ASSERT_TRUE(ready) << "readiness lost for good";
  // The rate is that of whichever interval the retry ended.
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=1 records, 1 clients, ")) << *ready;
}

// Idle, the server pings the watchdog at half its period: at least twice in one period.
TEST_F(Visible, WatchdogIsPingedAtLeastTwiceInOnePeriodWhileIdle) {
  NotifyStandIn manager(abstractName());
  ASSERT_TRUE(manager.bound());
  start({}, {manager.variable(), "WATCHDOG_USEC=4000000"});
  ASSERT_EQ(manager.next(5s), "READY=1");
  // Pings due at 0, 2 and 4 s, each at most half a wake-up (0.5 s) late; the count stops short of
  // the period by more than that, so that a ping a period apart is never counted twice.
  int pings = 0;
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() < end; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto message = manager.next(left);
    if (!message) break;
    if (*message == "WATCHDOG=1") ++pings;
  }
  EXPECT_GE(pings, 2) << "in 3.5 s of a 4 s period";
  // A watchdog meant for another process (WATCHDOG_PID) is not pinged.
  server_.reset();
  start({}, {manager.variable(), "WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"});
  ASSERT_EQ(manager.waitFor("READY=1", 5s), "READY=1");
  const auto status = manager.next(3s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("STATUS=")) << *status;
  EXPECT_EQ(manager.next(1500ms), std::nullopt);
}

TEST_F(Visible, WithoutNotifySocketNothingIsSent) {
  NotifyStandIn manager(abstractName());
  ASSERT_TRUE(manager.bound());
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{}, std::vector<std::string>{"NOTIFY_SOCKET="}}) {
    start({}, environment);
    ASSERT_EQ(server_->nextLine(), listening());
    UdpPeer client(AF_INET, port_);
    client.send("k=v");
    ASSERT_EQ(client.receive(), "INSERTED VALUE 'v'");
    EXPECT_EQ(manager.next(1500ms), std::nullopt);
    EXPECT_EQ(server_->drainStdout(100ms), "New client connected: " + client.addressText() +
                                               "\nReceived message from " + client.addressText() +
                                               ": k=v\n");
    server_.reset();
  }
}

// The metrics file, read until it shows what the test did (bounded), parsed whole.
class Metrics : public Visible {
 protected:
  std::string path() const { return dir_.file("metrics.prom"); }

  std::optional<Exposition> waitForSample(const std::string& sample, double value) {
    for (int i = 0; i < 60; ++i) {
      std::string why;
      const auto parsed = parseExposition(readFile(path()), why);
      if (parsed && parsed->samples.contains(sample) && parsed->samples.at(sample) == value) {
        return parsed;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

TEST_F(Metrics, CountsEqualWhatTheClientsDid) {
  start({"-s", path()}, {});
  ASSERT_EQ(server_->nextLine(), listening());
  UdpPeer alice(AF_INET, port_);
  auto bob = std::make_unique<UdpPeer>(AF_INET, port_);
  alice.send("/help");
  ASSERT_TRUE(alice.receive());
  alice.send("version");
  ASSERT_TRUE(alice.receive());
  alice.send("a=version=b");
  ASSERT_TRUE(alice.receive());
  bob->send("k");
  ASSERT_EQ(bob->receive(), "ERROR: Query 'k' not found.");
  bob->close();  // its port is closed: the notice of the next insertion reports it
  alice.send("k=v");
  ASSERT_EQ(alice.receive(), "INSERTED VALUE 'v'");
  alice.send("kk=vvv");
  ASSERT_EQ(alice.receive(), "INSERTED VALUE 'vvv'");
  alice.send("k");
  ASSERT_EQ(alice.receive(), "k=v");
  alice.send(std::string(kMaxDatagram + 1, 'x'));
  const auto parsed =
      waitForSample("tessaline_ledger_clients_forgotten_total{reason=\"port_unreachable\"}", 1);
  ASSERT_TRUE(parsed) << readFile(path());
  const auto metrics = waitForSample("tessaline_ledger_receive_failures_total", 1);
  ASSERT_TRUE(metrics) << readFile(path());
  const std::map<std::string, double> expected = {
      {"tessaline_ledger_records", 2},
      {"tessaline_ledger_record_bytes", 2 + 5},
      {"tessaline_ledger_clients", 1},
      {"tessaline_ledger_requests_total{form=\"help\"}", 1},
      {"tessaline_ledger_requests_total{form=\"version\"}", 1},
      {"tessaline_ledger_requests_total{form=\"version_refused\"}", 1},
      {"tessaline_ledger_requests_total{form=\"retrieval\"}", 2},
      {"tessaline_ledger_retrieval_misses_total", 1},  // bob's; alice's found its record
      {"tessaline_ledger_requests_total{form=\"insertion\"}", 2},
      {"tessaline_ledger_clients_forgotten_total{reason=\"port_unreachable\"}", 1},
      {"tessaline_ledger_clients_forgotten_total{reason=\"table_full\"}", 0},
      {"tessaline_ledger_datagrams_received_total", 8},
      {"tessaline_ledger_receive_failures_total", 1},
      {"tessaline_ledger_datagrams_sent_total", 8},  // 7 replies and bob's notice
      {"tessaline_ledger_notices_sent_total", 1},
      {"tessaline_ledger_kernel_dropped_datagrams_total", 0},
      {"tessaline_ledger_journal_syncs_total", 0},
  };
  for (const auto& [sample, value] : expected) {
    ASSERT_TRUE(metrics->samples.contains(sample)) << sample;
    EXPECT_EQ(metrics->samples.at(sample), value) << sample;
  }
  EXPECT_EQ(metrics->samples.at("tessaline_ledger_received_bytes_total"),
            5 + 7 + 11 + 1 + 3 + 6 + 1);
  EXPECT_EQ(metrics->samples.at("tessaline_ledger_log_bytes_total"),
            static_cast<double>(readFile(dir_.file("log.txt")).size() - listening().size() - 1));
  EXPECT_FALSE(metrics->samples.contains("tessaline_ledger_journal_bytes"));
}

// With four workers each counts on its own; the file shows their sums. Eight clients spread over
// the workers' sockets, every one known before the first insertion, so that each insertion has
// seven notices.
TEST_F(Metrics, FourWorkersCountsSumToWhatTheClientsDid) {
  start({"-s", path(), "-t", "4"}, {});
  ASSERT_EQ(server_->nextLine(), listening());
  constexpr int kClients = 8;
  constexpr int kEach = 5;
  std::vector<std::unique_ptr<UdpPeer>> peers;
  for (int c = 0; c < kClients; ++c) {
    peers.push_back(std::make_unique<UdpPeer>(AF_INET, port_));
    peers.back()->send("version");
    ASSERT_EQ(peers.back()->receive(), std::string(kVersionReply));
  }
  // The next datagram that is not a set notice.
  const auto reply = [](UdpPeer& peer) -> std::optional<std::string> {
    for (int i = 0; i < 1000; ++i) {
      auto datagram = peer.receive();
      if (!datagram || datagram->find(" set value for ") == std::string::npos) return datagram;
    }
    return std::nullopt;
  };
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kClients; ++c) {
      const std::string key = "k" + std::to_string(c);
      peers[c]->send(key + "=" + std::to_string(i));
      ASSERT_EQ(reply(*peers[c]), "INSERTED VALUE '" + std::to_string(i) + "'");
      peers[c]->send(key);
      ASSERT_EQ(reply(*peers[c]), key + "=" + std::to_string(i));
    }
  }
  constexpr double kInsertions = kClients * kEach;
  const auto metrics = waitForSample("tessaline_ledger_datagrams_sent_total",
                                     kClients + 2 * kInsertions + kInsertions * (kClients - 1));
  ASSERT_TRUE(metrics) << readFile(path());
  const std::map<std::string, double> expected = {
      {"tessaline_ledger_requests_total{form=\"version\"}", kClients},
      {"tessaline_ledger_requests_total{form=\"insertion\"}", kInsertions},
      {"tessaline_ledger_requests_total{form=\"retrieval\"}", kInsertions},
      {"tessaline_ledger_datagrams_received_total", kClients + 2 * kInsertions},
      {"tessaline_ledger_notices_sent_total", kInsertions * (kClients - 1)},
      {"tessaline_ledger_clients", kClients},
      {"tessaline_ledger_records", kClients},
  };
  for (const auto& [sample, value] : expected) {
    ASSERT_TRUE(metrics->samples.contains(sample)) << sample;
    EXPECT_EQ(metrics->samples.at(sample), value) << sample;
  }
  EXPECT_EQ(metrics->samples.at("tessaline_ledger_log_bytes_total"),
            static_cast<double>(readFile(dir_.file("log.txt")).size() - listening().size() - 1));
}

TEST_F(Metrics, JournalSizeAndSyncsWithAJournal) {
  const std::string journal = dir_.file("records.journal");
  start({"-s", path(), "-j", journal}, {});
  ASSERT_EQ(server_->nextLine(), "Created journal " + journal);
  ASSERT_EQ(server_->nextLine(), listening());
  UdpPeer client(AF_INET, port_);
  client.send("k=v");
  ASSERT_EQ(client.receive(), "INSERTED VALUE 'v'");
  const auto metrics = waitForSample("tessaline_ledger_journal_syncs_total", 1);
  ASSERT_TRUE(metrics) << readFile(path());
  EXPECT_EQ(metrics->samples.at("tessaline_ledger_journal_bytes"),
            static_cast<double>(readFile(journal).size()));
  EXPECT_EQ(metrics->samples.at("tessaline_ledger_journal_compactions_total"), 0);
}

// A reader in a loop while the server rewrites the file under load sees only whole files: every
// name there, and every line whole.
TEST_F(Metrics, AReaderNeverSeesAPartialFile) {
  start({"-s", path(), "-l", "events"}, {});  // no request lines: the console pipe never fills
  ASSERT_EQ(server_->nextLine(), listening());
  ASSERT_TRUE(waitForSample("tessaline_ledger_records", 0));
  std::string why;
  const std::size_t names = parseExposition(readFile(path()), why)->samples.size();
  // Replaced, never rewritten in place: each new file is another inode (the first one is held
  // open, so that its number cannot be given to a later file).
  const int held = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat first {};
  ASSERT_EQ(::fstat(held, &first), 0);
  std::atomic<bool> done = false;
  std::thread load([&] {
    UdpPeer client(AF_INET, port_);
    for (int i = 0; i < 20000 && !done; ++i) {
      client.send("k" + std::to_string(i % 50) + "=" + std::string(i % 200, 'v'));
      client.receive(200ms);
    }
  });
  int reads = 0;
  int bad = 0;
  std::string badText;
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < end; ++i) {
    const std::string text = readFile(path());
    const auto parsed = parseExposition(text, why);
    ++reads;
    if (!parsed || parsed->samples.size() != names) {
      ++bad;
      badText = text;
    }
  }
  done = true;
  load.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads; one was:\n" << badText;
  EXPECT_GT(reads, 100);
  EXPECT_TRUE(waitForSample("tessaline_ledger_records", 50));
  struct stat later {};
  ASSERT_EQ(::stat(path().c_str(), &later), 0);
  ::close(held);
  EXPECT_NE(first.st_ino, later.st_ino);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

// "-l events": the requests of every form, and the log holds exactly the event lines, on the
// console and in log.txt alike.
TEST_F(Visible, EventsDetailLogsExactlyTheEventLines) {
  start({"-l", "events", "-m", "2"}, {});
  ASSERT_EQ(server_->nextLine(), listening());
  UdpPeer alice(AF_INET, port_);
  auto bob = std::make_unique<UdpPeer>(AF_INET, port_);
  const std::pair<UdpPeer*, std::string> requests[] = {
      {&alice, "/help"}, {&alice, "version"}, {&alice, "a=version=b"}, {&alice, "k"},
      {&alice, "k=v"},   {bob.get(), "k"},    {&alice, "k"},
  };
  for (const auto& [peer, request] : requests) {
    peer->send(request);
    ASSERT_TRUE(peer->receive()) << request;
  }
  const std::string bobText = bob->addressText();
  bob->close();
  alice.send("k=w");  // its notice finds bob's port closed
  ASSERT_EQ(alice.receive(), "INSERTED VALUE 'w'");
  alice.send(std::string(kMaxDatagram + 1, 'x'));
  UdpPeer dave(AF_INET, port_);
  UdpPeer erin(AF_INET, port_);  // the table holds two: alice, heard from longest ago, goes
  dave.send("k");
  ASSERT_TRUE(dave.receive());
  alice.send("k");  // alice is newer now than dave
  ASSERT_TRUE(alice.receive());
  erin.send("version");
  ASSERT_TRUE(erin.receive());
  const std::vector<std::string> lines = {
      listening(),
      "New client connected: " + alice.addressText(),
      "New client connected: " + bobText,
      "Client disconnected: " + bobText + " (port unreachable)",
      "Failed to read from UDP connection: message too long",
      "New client connected: " + dave.addressText(),
      "Client disconnected: " + dave.addressText() + " (table full)",
      "New client connected: " + erin.addressText(),
  };
  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(server_->nextLine(), lines[i]);
  EXPECT_EQ(server_->drainStdout(300ms), "");
  EXPECT_EQ(readFile(dir_.file("log.txt")), expected);
}

// "-l events" under a small store bound: no line for each refused insertion, one when the store
// fills, one when an insertion that needed room is taken again (a short new key), one when it
// fills again; overwrites that fit and retrievals in between change nothing.
TEST_F(Visible, EventsDetailLogsTheStoreFillingOnceAndNoRefusedRequest) {
  start({"-l", "events", "-b", "1M"}, {});
  ASSERT_EQ(server_->nextLine(), listening());
  UdpPeer client(AF_INET, port_);
  const std::string value(3000, 'v');
  int stored = 0;
  for (; stored < 1000; ++stored) {
    client.send("key" + std::to_string(stored) + "=" + value);
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << stored;
    if (!reply->starts_with("INSERTED VALUE")) break;
  }
  ASSERT_LT(stored, 1000) << "the store never filled";
  const std::pair<std::string, std::string> after[] = {
      {"more1=" + value, "ERROR: Store full, 'more1' not inserted."},
      {"key0=" + std::string(3000, 'w'), "INSERTED VALUE '" + std::string(3000, 'w') + "'"},
      {"more2", "ERROR: Query 'more2' not found."},
      {"more2=" + value, "ERROR: Store full, 'more2' not inserted."},
      {"short=1", "INSERTED VALUE '1'"},
      {"more3=" + value, "ERROR: Store full, 'more3' not inserted."},
      {"more4=" + value, "ERROR: Store full, 'more4' not inserted."},
  };
  for (const auto& [request, reply] : after) {
    client.send(request);
    ASSERT_EQ(client.receive(), reply) << request.substr(0, 10);
  }
  const std::string lines[] = {
      "New client connected: " + client.addressText(),
      "Store full, refusing insertions",
      "Store has room again, accepting insertions",
      "Store full, refusing insertions",
  };
  std::string expected = listening() + "\n";
  for (const auto& line : lines) {
    EXPECT_EQ(server_->nextLine(), line);
    expected += line + "\n";
  }
  EXPECT_EQ(server_->drainStdout(300ms), "");
  EXPECT_EQ(readFile(dir_.file("log.txt")), expected);
}

TEST(VisibleStart, BadLogDetailIsRefusedBeforeTheLogIsTouched) {
  TempDir dir;
  ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", "-l", "verbose"});
  EXPECT_EQ(server.waitExit(), 2);
  EXPECT_EQ(server.drainStderr(300ms),
            "tessaline_ledger: invalid value 'verbose' for -l: want all or events\n");
  EXPECT_EQ(server.drainStdout(100ms), "");
  EXPECT_FALSE(std::ifstream(dir.file("log.txt")).good());
}

}  // namespace
}  // namespace ledger::testing
