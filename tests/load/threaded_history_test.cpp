// The server on four worker threads (-t 4) under colliding load from 8 sockets, checked as one
// serial history: its console and log.txt are the same bytes; replaying log.txt through the
// protocol model (serial_history.h) gives exactly the reply lines logged and, for each client
// in order, exactly the datagrams it received; no worker sends while its batch's lines wait for
// the console; with a journal, a SIGKILL under insertion load loses no insertion a client saw
// acknowledged. The clients join one after another while the others are busy, so that joins
// share batches with insertions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/server_process.h"
#include "load_server.h"
#include "protocol/protocol.h"
#include "serial_history.h"

namespace ledger::load {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kClients = 8;
constexpr std::size_t kKeys = 16;
constexpr std::size_t kWindow = 8;  // requests in flight per client
constexpr std::string_view kNotice = "127.0.0.1 set value for ";
constexpr std::string_view kInserted = "INSERTED VALUE '";
const std::string kJournal = "records.journal";

bool isNotice(std::string_view datagram) { return datagram.rfind(kNotice, 0) == 0; }

// A fixed scramble of (client, request), so that the forms and keys of the clients interleave
// differently without any randomness between runs.
std::size_t scramble(std::size_t c, std::size_t i) {
  std::uint64_t x = (c + 1) * 0x9e3779b97f4a7c15ULL ^ (i + 1) * 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 31;
  x *= 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

std::string keyOf(std::size_t c, std::size_t i) {
  return "k" + std::to_string(scramble(c, i) / 100 % kKeys);
}

// The value of request `i` of client `c`: unique in the run, so that a retrieval names the
// insertion it saw.
std::string valueOf(std::size_t c, std::size_t i) {
  return "c" + std::to_string(c) + "i" + std::to_string(i);
}

// Request `i` of client `c`: mostly insertions and retrievals over the 16 keys every client
// shares, and now and then each other form; a few values hold a control byte, which the log
// escapes.
std::string mixedRequest(std::size_t c, std::size_t i) {
  const std::size_t roll = scramble(c, i) % 100;
  const std::string key = keyOf(c, i);
  if (roll < 4) return key + "=c" + std::to_string(c) + "\t" + std::to_string(i);
  if (roll < 45) return key + "=" + valueOf(c, i);
  if (roll < 85) return key;
  if (roll < 89) return "m" + valueOf(c, i);  // never inserted
  if (roll < 93) return "version";
  if (roll < 96) return key + "=version=" + valueOf(c, i);
  if (roll < 97) return "/help";
  return key + "=";
}

// The server on 127.0.0.1 and a free port with -t 4 and `extra` arguments, its console read by
// a thread of its own so that it never fills; ready once its listening line is in log.txt.
//
// Invariants: only the reader thread reads the console pipe (drainStdout) and it appends all it
// reads to console_, which consoleMutex_ guards; while holdConsole_ is set and consoleHeld_ is
// answered it reads nothing. stop() kills the server by its pid once, and the reader, which
// then reads the pipe to its end, is joined before the process is dropped.
class ThreadedServer {
 public:
  ThreadedServer(const TempDir& dir, const std::vector<std::string>& extra)
      : dir_(dir), port_(testing::freeUdpPort(AF_INET)) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::ServerProcess>(dir, args);
    reader_ = std::thread([this] { readConsole(); });
    const std::string listening = "UDP Server listening on 127.0.0.1:" + std::to_string(port_);
    // A sanitized server starts slowly; allow it ten seconds.
    for (int i = 0; i < 1000 && !ready_ && process_->running(); ++i) {
      const std::string log = testing::readFile(dir.file("log.txt"));
      ready_ = log.find("\n" + listening) != std::string::npos || log.rfind(listening, 0) == 0;
      if (!ready_) ::usleep(10'000);
    }
  }
  ~ThreadedServer() { stop(); }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string log() const { return testing::readFile(dir_.file("log.txt")); }
  std::string console() {
    const std::lock_guard lock(consoleMutex_);
    return console_;
  }

  // Whether the console comes to hold exactly log.txt's bytes, looking for five seconds: the
  // console is written first, so a batch's lines may be on it a moment before they are in the
  // file.
  bool consoleMatchesLog() {
    for (int i = 0; i < 500; ++i) {
      if (consoleWithoutFiller() == log()) return true;
      ::usleep(10'000);
    }
    return false;
  }

  // Stops reading the console and fills its pipe, so that the server's next console write
  // blocks until releaseConsole(); false when the pipe could not be filled.
  bool holdConsole() {
    holdConsole_ = true;
    for (int i = 0; i < 1000 && !consoleHeld_; ++i) ::usleep(1000);
    if (!consoleHeld_) return false;
    filler_ = process_->fillStdout();
    return !filler_.empty();
  }
  void releaseConsole() { holdConsole_ = false; }
  // The console as read, without the bytes holdConsole() filled the pipe with.
  std::string consoleWithoutFiller() {
    std::string text = console();
    if (const auto at = text.find(filler_); !filler_.empty() && at != std::string::npos) {
      text.erase(at, filler_.size());
    }
    return text;
  }

  // SIGKILL, as a crash ends it, then the rest of its console; the exit status.
  std::optional<int> stop() {
    if (stopped_) return std::nullopt;
    stopped_ = true;
    const auto status = process_->crash();
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
    return status;
  }

 private:
  void readConsole() {
    for (;;) {
      const bool last = stopReading_;
      if (holdConsole_ && !last) {
        consoleHeld_ = true;
        ::usleep(1000);
        continue;
      }
      consoleHeld_ = false;
      std::string more = process_->drainStdout(std::chrono::milliseconds{50});
      if (last && more.empty()) return;
      if (more.empty()) ::usleep(1000);
      const std::lock_guard lock(consoleMutex_);
      console_ += more;
    }
  }

  const TempDir& dir_;
  int port_;
  std::unique_ptr<testing::ServerProcess> process_;
  std::mutex consoleMutex_;
  std::string console_;  // guarded by consoleMutex_
  std::atomic<bool> stopReading_ = false;
  std::atomic<bool> holdConsole_ = false;  // asked of the reader
  std::atomic<bool> consoleHeld_ = false;  // the reader's answer: it reads no more
  std::string filler_;
  bool ready_ = false;
  bool stopped_ = false;
  std::thread reader_;  // last: joined (in stop) before the process it reads is gone
};

// Whether a thread of process `pid` is blocked in one of the system calls `numbers`, looking for
// five seconds (every thread's call is in /proc/PID/task/TID/syscall; "running" when it is in
// none).
bool aThreadBlockedIn(pid_t pid, std::initializer_list<long> numbers) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 500; ++i) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string call = testing::readFile(task.path() / "syscall");
      if (call.empty() || call[0] < '0' || call[0] > '9') continue;
      const long number = std::strtol(call.c_str(), nullptr, 10);
      for (const long blocking : numbers) {
        if (number == blocking) return true;
      }
    }
    ::usleep(10'000);
  }
  return false;
}

// The first offset at which `a` and `b` differ, for a failure message.
std::size_t firstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// What one client saw, in order of arrival.
struct Conversation {
  std::vector<std::string> received;
  std::size_t replies = 0;
  bool lost = false;  // a reply did not come within five seconds
};

// Client `c`'s `total` requests, up to kWindow in flight; every datagram is kept. Once done it
// goes on reading until every client is done, so that no notice overflows its socket.
void converse(Client& client, std::size_t c, std::size_t total, Conversation& talk,
              std::atomic<std::size_t>& repliesOfAll, std::atomic<std::size_t>& finished) {
  // Join once the clients before this one are busy: one more each 64 replies of all.
  for (int i = 0; i < 500 && repliesOfAll < c * 64; ++i) ::usleep(10'000);
  const auto deadline = Clock::now() + 30s;
  std::size_t sent = 0;
  while (talk.replies < total) {
    while (sent < total && sent - talk.replies < kWindow) client.send(mixedRequest(c, sent++));
    const auto datagram = client.receive(5s);
    if (!datagram || Clock::now() > deadline) {
      talk.lost = true;
      break;
    }
    talk.received.emplace_back(*datagram);
    if (!isNotice(*datagram)) {
      ++talk.replies;
      ++repliesOfAll;
    }
  }
  ++finished;
  for (int i = 0; i < 3000 && finished < kClients; ++i) {
    if (const auto datagram = client.receive(10ms)) talk.received.emplace_back(*datagram);
  }
}

struct JournalCase {
  const char* name;
  bool journaled;
};

// As the case reads in a test's name and a failure.
void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }

class ThreadedHistory : public ::testing::TestWithParam<JournalCase> {};

TEST_P(ThreadedHistory, LogIsOneSerialHistoryOfWhatEachClientReceivedInOrder) {
  TempDir dir;
  ThreadedServer server(dir, GetParam().journaled ? std::vector<std::string>{"-j", kJournal}
                                                  : std::vector<std::string>{});
  ASSERT_TRUE(server.ready());
  const std::size_t perClient = runSize(2'000, 20'000);

  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(server.port()));
  }
  std::vector<Conversation> talks(kClients);
  std::atomic<std::size_t> repliesOfAll = 0;
  std::atomic<std::size_t> finished = 0;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < kClients; ++c) {
    threads.emplace_back(
        [&, c] { converse(*clients[c], c, perClient, talks[c], repliesOfAll, finished); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t c = 0; c < kClients; ++c) {
    ASSERT_FALSE(talks[c].lost) << "client " << c << " lost a reply after " << talks[c].replies;
  }

  // Every request has its reply, so every request's lines are in log.txt.
  const std::string log = server.log();
  const History history = replayHistory(log);
  EXPECT_EQ(history.faultCount, 0u) << ::testing::PrintToString(history.faults);
  EXPECT_EQ(history.requests, perClient * kClients);

  // The notices still on their way: as many as the history owes, then none.
  for (std::size_t c = 0; c < kClients; ++c) {
    const auto owed = history.datagrams.find(clients[c]->addressText());
    ASSERT_NE(owed, history.datagrams.end()) << "client " << c << " is not in the log";
    auto& received = talks[c].received;
    for (int i = 0; i < 10'000 && received.size() < owed->second.size(); ++i) {
      const auto datagram = clients[c]->receive(2s);
      if (!datagram) break;
      received.emplace_back(*datagram);
    }
    if (const auto extra = clients[c]->receive(100ms)) received.emplace_back(*extra);
    EXPECT_EQ(compareDatagrams(owed->second, received), "") << "client " << c;
  }

  EXPECT_TRUE(server.consoleMatchesLog())
      << "console " << server.console().size() << " bytes, log.txt " << log.size()
      << " bytes; first difference at " << firstDifference(server.console(), server.log());
  reportFigure(std::string("threaded history ") + GetParam().name,
               std::to_string(history.requests) + " requests from " + std::to_string(kClients) +
                   " sockets on -t 4, " + std::to_string(history.insertions) + " insertions, " +
                   std::to_string(history.notices) + " notices, " +
                   std::to_string(countOf(log, "\n")) + " log lines");
}

INSTANTIATE_TEST_SUITE_P(Journal, ThreadedHistory,
                         ::testing::Values(JournalCase{"without journal", false},
                                           JournalCase{"with journal", true}),
                         [](const auto& info) {
                           return std::string(info.param.journaled ? "WithJournal"
                                                                   : "WithoutJournal");
                         });

// A batch's lines are written before any of its datagrams leaves, on every worker: while the
// console pipe is full, the worker writing to it is held there (and the others' lines wait
// behind it), so no reply or notice of the requests sent meanwhile may arrive; once the pipe
// is read, each reply comes, and its request's line is in log.txt by then.
TEST(ThreadedOrder, NoDatagramLeavesWhileItsBatchsLinesWaitForTheConsole) {
  TempDir dir;
  ThreadedServer server(dir, {});
  ASSERT_TRUE(server.ready());
  if (testing::readFile("/proc/" + std::to_string(server.pid()) + "/syscall").empty()) {
    GTEST_SKIP() << "the system does not show this process its child's system calls";
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send("version");
    ASSERT_EQ(clients.back()->receive(), kVersionReply);
  }
  // Every line so far is out of the pipe before the filler goes in.
  ASSERT_TRUE(server.consoleMatchesLog());
  ASSERT_TRUE(server.holdConsole());
  constexpr std::size_t kEach = 4;
  for (std::size_t c = 0; c < kClients; ++c) {
    for (std::size_t i = 0; i < kEach; ++i) clients[c]->send(keyOf(c, i) + "=" + valueOf(c, i));
  }
  ASSERT_TRUE(aThreadBlockedIn(server.pid(), {SYS_write, SYS_writev}));
  for (std::size_t c = 0; c < kClients; ++c) {
    const auto early = clients[c]->receive(c == 0 ? 200ms : 0ms);
    EXPECT_FALSE(early) << "client " << c << " received \"" << *early
                        << "\" before its batch's lines were written";
  }

  server.releaseConsole();
  for (std::size_t c = 0; c < kClients; ++c) {
    const std::string line = "Received message from " + clients[c]->addressText() + ": ";
    std::size_t replies = 0;
    for (int i = 0; i < 100 && replies < kEach; ++i) {
      const auto datagram = clients[c]->receive(5s);
      ASSERT_TRUE(datagram) << "client " << c << " after " << replies << " replies";
      if (isNotice(*datagram)) continue;
      const std::string request = keyOf(c, replies) + "=" + valueOf(c, replies);
      EXPECT_EQ(*datagram, std::string(kInserted) + valueOf(c, replies) + "'");
      EXPECT_NE(server.log().find(line + request + "\n"), std::string::npos)
          << "the reply to " << request << " came before its line was in log.txt";
      ++replies;
    }
  }
  EXPECT_TRUE(server.consoleMatchesLog());
  EXPECT_EQ(replayHistory(server.log()).faultCount, 0u);
}

// The values client `c` saw acknowledged, in order, while it sent insertions only, up to
// kWindow in flight, until `stop`; then what was still on its way. `sent` counts its requests.
void insertUntilStopped(Client& client, std::size_t c, std::vector<std::string>& acknowledged,
                        std::size_t& sent, std::atomic<std::size_t>& acknowledgedOfAll,
                        std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + 30s;
  std::size_t replies = 0;
  while (!stop && Clock::now() < deadline) {
    for (; sent - replies < kWindow; ++sent) client.send(keyOf(c, sent) + "=" + valueOf(c, sent));
    const auto datagram = client.receive(20ms);
    if (!datagram || isNotice(*datagram)) continue;
    ++replies;
    if (datagram->rfind(kInserted, 0) != 0) continue;
    acknowledged.emplace_back(
        datagram->substr(kInserted.size(), datagram->size() - kInserted.size() - 1));
    ++acknowledgedOfAll;
  }
  for (int i = 0; i < 10'000; ++i) {
    const auto datagram = client.receive(200ms);
    if (!datagram) break;
    if (datagram->rfind(kInserted, 0) != 0) continue;
    acknowledged.emplace_back(
        datagram->substr(kInserted.size(), datagram->size() - kInserted.size() - 1));
  }
}

// The client and request of a value of valueOf ("c3i17" is request 17 of client 3), or
// nullopt for any other text.
std::optional<std::pair<std::size_t, std::size_t>> requestOfValue(std::string_view value) {
  const auto number = [](std::string_view digits) -> std::optional<std::size_t> {
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return n;
  };
  const auto i = value.find('i');
  if (!value.starts_with('c') || i == std::string_view::npos) return std::nullopt;
  const auto c = number(value.substr(1, i - 1));
  const auto request = number(value.substr(i + 1));
  if (!c || !request) return std::nullopt;
  return std::pair{*c, *request};
}

TEST(ThreadedCrash, SigkillUnderInsertionLoadLosesNoAcknowledgedInsertion) {
  TempDir dir;
  std::string killedLog;
  std::vector<std::vector<std::string>> acknowledged(kClients);
  std::vector<std::size_t> sent(kClients);
  {
    ThreadedServer server(dir, {"-j", kJournal});
    ASSERT_TRUE(server.ready());
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<Client>(server.port()));
    }
    std::atomic<std::size_t> acknowledgedOfAll = 0;
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        insertUntilStopped(*clients[c], c, acknowledged[c], sent[c], acknowledgedOfAll, stop);
      });
    }
    // The kill falls while every client has insertions in flight.
    const std::size_t before = runSize(3'000, 30'000);
    for (int i = 0; i < 2000 && acknowledgedOfAll < before; ++i) ::usleep(5'000);
    EXPECT_EQ(server.stop(), 128 + SIGKILL);
    stop = true;
    for (auto& thread : threads) thread.join();
    killedLog = server.log();
  }

  // Where each insertion is in the killed server's history, by its value (unique in the run).
  std::map<std::string, std::size_t> loggedAt;
  for (const LoggedRequest& request : loggedRequests(killedLog)) {
    const auto equals = request.text.find('=');
    if (equals != std::string::npos) loggedAt[request.text.substr(equals + 1)] = request.line;
  }

  ThreadedServer restarted(dir, {"-j", kJournal});
  ASSERT_TRUE(restarted.ready());
  EXPECT_NE(restarted.log().find(" records from " + kJournal + "\n"), std::string::npos);
  std::map<std::string, std::string> restored;
  Client reader(restarted.port());
  for (std::size_t k = 0; k < kKeys; ++k) {
    const std::string key = "k" + std::to_string(k);
    reader.send(key);
    const auto reply = reader.receive(5s);
    ASSERT_TRUE(reply) << key;
    if (reply->rfind(key + "=", 0) == 0) restored[key] = reply->substr(key.size() + 1);
  }

  // Where an insertion of `key` is in the order: its request's line in the killed server's log;
  // past every line for one that was sent but not logged (handled and journaled, its lines not
  // yet written when the kill came: the log is written in the order, so all it lacks came after
  // all it holds); nullopt for a value no client sent for `key`.
  const auto orderOf = [&](const std::string& key,
                           const std::string& value) -> std::optional<std::size_t> {
    const auto request = requestOfValue(value);
    if (!request || request->first >= kClients || request->second >= sent[request->first] ||
        keyOf(request->first, request->second) != key) {
      return std::nullopt;
    }
    const auto logged = loggedAt.find(value);
    return logged == loggedAt.end() ? SIZE_MAX : logged->second;
  };
  std::size_t total = 0;
  std::vector<std::string> lost;
  for (std::size_t c = 0; c < kClients; ++c) {
    for (const std::string& value : acknowledged[c]) {
      ++total;
      const auto request = requestOfValue(value);
      const std::string key = request ? keyOf(request->first, request->second) : "?";
      // Its reply was sent, so its lines are in the log.
      const auto acknowledgedAt = loggedAt.find(value);
      const auto now = restored.find(key);
      const auto nowAt = now == restored.end() ? std::nullopt : orderOf(key, now->second);
      if (!request || acknowledgedAt == loggedAt.end() || !nowAt ||
          *nowAt < acknowledgedAt->second) {
        lost.push_back(key + "=" + value +
                       " (restored: " + (now == restored.end() ? "none" : now->second) + ")");
      }
    }
  }
  std::size_t unlogged = 0;
  for (const auto& [key, value] : restored) unlogged += loggedAt.contains(value) ? 0 : 1;
  EXPECT_GE(total, runSize(3'000, 30'000));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << total << " acknowledged insertions lost, "
                            << "first: " << lost.front();
  reportFigure("threaded crash",
               std::to_string(total) + " insertions acknowledged before SIGKILL on -t 4, " +
                   std::to_string(lost.size()) + " lost; " + std::to_string(restored.size()) +
                   " keys restored, " + std::to_string(unlogged) +
                   " of them from insertions past the log's end");
}

}  // namespace
}  // namespace ledger::load
