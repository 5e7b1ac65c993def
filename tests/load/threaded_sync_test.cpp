// Group commit on worker threads, seen through its system calls: the server runs with -t 4 and a
// journal under strace while 8 sockets insert, and every acknowledgement it sends must be of an
// insertion already on disk: written to the journal and covered by an fdatasync (or fsync) of
// the journal that began after the write ended and ended before the send began. A SIGKILL
// cannot tell a missing sync (the page cache outlives the process); the trace can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/strace_text.h"
#include "common/test_needs.h"
#include "load_server.h"

namespace ledger::load {
namespace {

constexpr std::size_t kClients = 8;
constexpr std::size_t kWindow = 8;
constexpr std::string_view kInserted = "INSERTED VALUE '";
const std::string kJournal = "records.journal";

// Insertion `i` of client `c`: a key of its own (no record is overwritten, so the journal never
// outgrows twice its live records and no compaction's child writes in the trace), and a value of
// fixed width, so that no value is a part of another.
std::string valueOf(std::size_t c, std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "a%zuz%05zu", c, i);
  return text;
}
std::string insertion(std::size_t c, std::size_t i) {
  return "t" + std::to_string(c) + "_" + std::to_string(i) + "=" + valueOf(c, i);
}

// The server under `strace -f`, started in `dir` with -t 4 and a journal; its trace in
// trace.txt. The server is strace's child: stop() kills it by its pid, then reaps strace.
class TracedServer {
 public:
  explicit TracedServer(const TempDir& dir) : dir_(dir), port_(testing::freeUdpPort(AF_INET)) {
    std::vector<std::string> args{"strace",
                                  "-f",
                                  "-y",
                                  "-xx",
                                  "-v",
                                  "-qq",
                                  "-s",
                                  "65536",
                                  "-o",
                                  dir.file("trace.txt"),
                                  "-e",
                                  "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,"
                                  "sendmmsg,sendmsg,sendto",
                                  TESSALINE_LEDGER_PATH,
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port_),
                                  "-t",
                                  "4",
                                  "-j",
                                  kJournal};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    strace_ = ::fork();
    if (strace_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (::chdir(dir.path().c_str()) == 0) ::execvp("strace", argv.data());
      ::_exit(127);
    }
    const std::string listening = "UDP Server listening on 127.0.0.1:" + std::to_string(port_);
    for (int i = 0; i < 1000 && !ready_; ++i) {
      if (test_common::reapWithin(strace_, std::chrono::milliseconds{0})) {
        strace_ = -1;
        return;
      }
      ready_ = testing::readFile(dir.file("log.txt")).find(listening) != std::string::npos;
      if (!ready_) ::usleep(10'000);
    }
  }
  ~TracedServer() { stop(); }
  TracedServer(const TracedServer&) = delete;
  TracedServer& operator=(const TracedServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }

  // Kills the server (strace's child) and reaps strace; strace itself is killed if it does not
  // end by then.
  void stop() {
    if (strace_ <= 0) return;
    const std::string children = testing::readFile("/proc/" + std::to_string(strace_) + "/task/" +
                                                   std::to_string(strace_) + "/children");
    const pid_t server = static_cast<pid_t>(std::strtol(children.c_str(), nullptr, 10));
    if (server > 0) ::kill(server, SIGKILL);
    if (!test_common::reapWithin(strace_, std::chrono::seconds{10})) {
      test_common::killAndReap(strace_);
    }
    strace_ = -1;
  }

  std::string trace() const { return testing::readFile(dir_.file("trace.txt")); }

 private:
  const TempDir& dir_;
  int port_;
  pid_t strace_ = -1;
  bool ready_ = false;
};

// One system call of the trace: where it began and ended (line numbers; the same for a call
// shown whole) and its decoded text, both halves of a call shown in two.
struct Call {
  std::size_t began = 0;
  std::size_t ended = 0;
  std::string name;
  std::string text;
};

// The calls of a `strace -f` trace, in the order they ended; a call left unfinished at the end
// (the kill) is left out.
std::vector<Call> callsOf(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::string, Call> unfinished;  // by thread id
  std::istringstream in(trace);
  std::size_t number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = test_common::unhexStrace(raw);  // descriptor paths included
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string thread = line.substr(0, space);
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    if (rest.starts_with("<... ")) {
      const auto found = unfinished.find(thread);
      if (found == unfinished.end()) continue;
      Call call = found->second;
      unfinished.erase(found);
      call.ended = number;
      call.text += rest;
      calls.push_back(call);
      continue;
    }
    const auto paren = rest.find('(');
    if (paren == std::string::npos) continue;
    Call call{number, number, rest.substr(0, paren), rest};
    if (rest.ends_with("<unfinished ...>")) {
      unfinished[thread] = call;
    } else {
      calls.push_back(call);
    }
  }
  return calls;
}

bool onJournal(const Call& call) {
  return call.text.find("/" + kJournal + ">") != std::string::npos;
}

// The values of the acknowledgements a send call carries.
std::vector<std::string> acknowledgedValues(const Call& call) {
  std::vector<std::string> values;
  for (auto at = call.text.find(kInserted); at != std::string::npos;
       at = call.text.find(kInserted, at + 1)) {
    const auto start = at + kInserted.size();
    values.push_back(call.text.substr(start, call.text.find('\'', start) - start));
  }
  return values;
}

// The values of valueOf in a journal write's bytes.
std::vector<std::string> valuesIn(std::string_view bytes) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
    if (bytes[i] != 'a' || !digit(bytes[i + 1]) || bytes[i + 2] != 'z') continue;
    bool digits = true;
    for (std::size_t d = 3; d < 8; ++d) digits = digits && digit(bytes[i + d]);
    if (digits) values.emplace_back(bytes.substr(i, 8));
  }
  return values;
}

TEST(ThreadedSync, EveryAcknowledgementLeavesAfterTheSyncOfItsInsertion) {
  if (const auto reason = testing::lacksProgram("strace")) GTEST_SKIP() << *reason;
  TempDir dir;
  TracedServer server(dir);
  if (!server.ready() && server.trace().find("bind(") == std::string::npos &&
      server.trace().find("write(") == std::string::npos) {
    GTEST_SKIP() << "strace cannot trace the server here";
  }
  ASSERT_TRUE(server.ready());
  const std::size_t perClient = runSize(200, 2'000);
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(server.port()));
  }
  std::vector<std::size_t> acknowledged(kClients);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::size_t sent = 0;
      for (int turns = 0; turns < 100'000 && acknowledged[c] < perClient; ++turns) {
        for (; sent < perClient && sent - acknowledged[c] < kWindow; ++sent) {
          clients[c]->send(insertion(c, sent));
        }
        const auto datagram = clients[c]->receive(10s);
        if (!datagram) break;
        if (datagram->starts_with(kInserted)) ++acknowledged[c];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  server.stop();
  for (std::size_t c = 0; c < kClients; ++c) ASSERT_EQ(acknowledged[c], perClient) << c;

  // When each value's write to the journal ended, and when a sync that began after it ended.
  const std::vector<Call> calls = callsOf(server.trace());
  std::map<std::string, std::size_t> durableAt;
  std::vector<const Call*> writes;  // journal writes not yet covered by a sync
  std::size_t sends = 0;
  std::size_t syncs = 0;
  std::vector<std::string> early;
  for (const Call& call : calls) {
    if (!onJournal(call) && call.name.find("send") == std::string::npos) continue;
    if (call.name.find("write") != std::string::npos) {
      writes.push_back(&call);
    } else if (call.name == "fdatasync" || call.name == "fsync") {
      ++syncs;
      for (auto it = writes.begin(); it != writes.end();) {
        if ((*it)->ended >= call.began) {
          ++it;
          continue;
        }
        for (const std::string& value : valuesIn((*it)->text)) durableAt.emplace(value, call.ended);
        it = writes.erase(it);
      }
    } else {
      for (const std::string& value : acknowledgedValues(call)) {
        ++sends;
        const auto durable = durableAt.find(value);
        if (durable == durableAt.end() || durable->second >= call.began) {
          early.push_back(value + " sent on line " + std::to_string(call.began) +
                          (durable == durableAt.end()
                               ? std::string(", never synced before")
                               : ", synced on line " + std::to_string(durable->second)));
        }
      }
    }
  }
  EXPECT_EQ(sends, kClients * perClient) << "acknowledgements found in the trace";
  EXPECT_TRUE(early.empty()) << early.size() << " acknowledgements sent before their sync, first: "
                             << early.front();
  reportFigure("threaded sync", std::to_string(sends) + " acknowledgements on -t 4 traced, " +
                                    std::to_string(syncs) + " journal syncs, " +
                                    std::to_string(early.size()) + " sent before their sync");
}

}  // namespace
}  // namespace ledger::load
