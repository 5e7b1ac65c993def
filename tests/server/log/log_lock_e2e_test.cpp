// A second server started in the directory where a live one writes its log.txt: refused with one
// line on standard error and exit status 1 before it touches a file there (every file's bytes and
// mtime, and the directory's names, as they were), however the first has rotated or reopened its
// log, while the first goes on serving and logging into the same file. The lock ends with its
// holder: a start after the first was killed empties log.txt and serves. A directory the server
// cannot lock is told in the log, and the server starts as before.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/server_process.h"
#include "common/test_needs.h"
#include "protocol/protocol.h"

namespace ledger::testing {
namespace {

struct FileState {
  std::string bytes;
  long long mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};

// What a failure shows of a file: its bytes and mtime.
void PrintTo(const FileState& state, std::ostream* out) {
  *out << "{mtime " << state.mtimeNs << ", " << ::testing::PrintToString(state.bytes) << "}";
}

// Every name in `dir` with its bytes and mtime.
std::map<std::string, FileState> snapshot(const TempDir& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    struct stat info {};
    const std::string path = entry.path().string();
    if (::stat(path.c_str(), &info) != 0) continue;
    files[entry.path().filename().string()] = {
        readFile(path), info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
  }
  return files;
}

std::vector<std::string> serverArgs(int port, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string refusal(const TempDir& dir) {
  return "log.txt in " + std::filesystem::canonical(dir.path()).string() +
         " is in use by another server\n";
}

class SecondServer : public ::testing::Test {
 protected:
  void startFirst(const std::vector<std::string>& more) {
    port_ = freeUdpPort(AF_INET);
    first_ = std::make_unique<ServerProcess>(dir_, serverArgs(port_, more));
    ASSERT_EQ(first_->nextLine(), listening());
    peer_ = std::make_unique<UdpPeer>(AF_INET, port_);
  }
  std::string listening() const {
    return "UDP Server listening on 127.0.0.1:" + std::to_string(port_);
  }

  // One retrieval, answered; the first's log gets its two lines.
  void ask(const std::string& key) {
    peer_->send(key);
    ASSERT_EQ(peer_->receive(), "ERROR: Query '" + key + "' not found.") << key;
  }
  std::string askedLines(const std::string& key) const {
    const std::string from = peer_->addressText();
    return "Received message from " + from + ": " + key + "\nResponse sent to " + from +
           ": ERROR: Query '" + key + "' not found.\n";
  }

  // Starts a second server in the same directory with `args` and expects it refused, having
  // changed nothing there.
  void expectSecondRefused(const std::vector<std::string>& args) {
    const auto before = snapshot(dir_);
    ServerProcess second(dir_, args);
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_EQ(second.drainStderr(500ms), refusal(dir_));
    EXPECT_EQ(second.drainStdout(100ms), "");
    EXPECT_EQ(snapshot(dir_), before);
  }

  // The first still answers, and its lines go on in `logFile`, after what was there.
  void expectFirstServesInto(const std::string& logFile) {
    const std::string before = readFile(dir_.file(logFile));
    ask("after");
    EXPECT_EQ(readFile(dir_.file(logFile)), before + askedLines("after")) << logFile;
    EXPECT_TRUE(first_->running());
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> first_;
  std::unique_ptr<UdpPeer> peer_;
};

// The first's log after each way it can be moved on: by hand (a move, then a signal or not yet),
// or by its own -r rotation; the second on another port or on the first's, with the options
// that would have truncated, rotated or journaled over the first's files.
TEST_F(SecondServer, IsRefusedWithoutTouchingTheLiveLogHoweverItWasRotated) {
  const auto moveAway = [this] {
    ASSERT_EQ(::rename(dir_.file("log.txt").c_str(), dir_.file("log.txt.1").c_str()), 0);
  };
  const auto reopenWith = [this](int signal) {
    ASSERT_EQ(::kill(first_->pid(), signal), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_.file("log.txt")); ++i) {
      ::usleep(10'000);
    }
    ASSERT_TRUE(std::filesystem::exists(dir_.file("log.txt")));
  };
  // Retrievals one at a time until the first has rotated once, bounded; right after a rotation
  // log.txt holds one request's lines, far below the size.
  const auto rotateItself = [this] {
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.file("log.txt.1")); ++i) {
      ask("k" + std::to_string(i));
    }
    ASSERT_TRUE(std::filesystem::exists(dir_.file("log.txt.1")));
  };
  const std::vector<std::string> rotation = {"-r", "2K", "-k", "2"};
  struct Case {
    std::string name;
    std::vector<std::string> first;
    std::function<void()> moveOn;  // after the first's traffic
    std::vector<std::string> second;
    bool samePort = false;
    std::string writtenFile = "log.txt";  // where the first writes afterwards
  } cases[] = {
      {"as started", {}, [] {}, {}},
      {"second on the first's port", {}, [] {}, {}, true},
      {"second rotating at its start", {}, [] {}, rotation},
      {"second with a journal", {}, [] {}, {"-j", "second.journal"}},
      {"moved, not yet reopened", {}, moveAway, {}, false, "log.txt.1"},
      {"moved and SIGUSR1",
       {},
       [&] {
         moveAway();
         reopenWith(SIGUSR1);
       },
       {}},
      {"moved and SIGHUP",
       {},
       [&] {
         moveAway();
         reopenWith(SIGHUP);
       },
       {}},
      {"reopened in place by SIGHUP", {}, [&] { reopenWith(SIGHUP); }, {}},
      {"rotated by -r", rotation, rotateItself, rotation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(entry.path());
    }
    startFirst(c.first);
    ask("one");
    ask("two");
    c.moveOn();
    if (HasFatalFailure()) return;
    const int secondPort = c.samePort ? port_ : freeUdpPort(AF_INET);
    expectSecondRefused(serverArgs(secondPort, c.second));
    expectFirstServesInto(c.writtenFile);
    first_.reset();
  }
}

// A lock dies with its holder: after a SIGKILL, which leaves no chance to tidy up, the next start
// empties log.txt as every start does and serves.
TEST_F(SecondServer, IsRefusedWhileTheFirstLivesAndStartsAfterItWasKilled) {
  startFirst({});
  ask("one");
  expectSecondRefused(serverArgs(freeUdpPort(AF_INET), {}));
  EXPECT_EQ(first_->crash(), 128 + SIGKILL);
  startFirst({});
  EXPECT_EQ(readFile(dir_.file("log.txt")), listening() + "\n");
  ask("one");
  expectFirstServesInto("log.txt");
}

// A working directory the server may write but not read cannot be opened to be locked: the
// server says so in its log and serves as it did before the lock. Root reads any directory, so
// the server runs as another user.
TEST(LogLockStart, AnUnlockableDirectoryIsToldAndTheServerStarts) {
  constexpr uid_t kOtherUser = 65534;
  if (const auto reason = lacksExecAs(kOtherUser, TESSALINE_LEDGER_PATH)) GTEST_SKIP() << *reason;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0300), 0);
  const int port = freeUdpPort(AF_INET);
  ServerProcess server(dir, serverArgs(port, {}),
                       [] { return ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0; });
  const std::string shown = std::filesystem::canonical(dir.path()).string();
  const std::string told = "Failed to lock log.txt in " + shown + ": Permission denied";
  EXPECT_EQ(server.nextLine(), told);
  EXPECT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(askOnce(AF_INET, port, "version"), std::string(kVersionReply));
  EXPECT_TRUE(readFile(dir.file("log.txt")).starts_with(told + "\n"));
}

}  // namespace
}  // namespace ledger::testing
