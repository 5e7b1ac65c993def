// The real server and journal tool in a directory anyone may write (mode 1777, as /tmp), with
// names planted there by another user before or while they run: a link (lchown'd to 65534) at
// log.txt, the journal, a temporary name (the metrics file's FILE.tmp, the journal's snapshot),
// a log generation or log.txt at a reopen; a FIFO at log.txt or FILE.tmp; a device as journal.
// Root's victim file, the links' target, keeps its bytes, mode and owner in every case; the
// programs refuse in words naming the path, or go on without writing through the name; nothing
// hangs. The operator's own links in a private directory keep working. Links of another user
// need lchown, so the tests that plant one run as root only.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/journal_builder.h"
#include "common/server_process.h"
#include "protocol/protocol.h"

namespace ledger::testing {
namespace {

constexpr uid_t kOtherUser = 65534;
constexpr std::string_view kVictimText = "root's own bytes\n";
constexpr std::string_view kPlanted =
    "a symbolic link of another user in a directory others may write, not followed";
constexpr std::string_view kNotRegular = "not a regular file";

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link (lchown) needs root"

class PlantedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
    victim_ = own_.file("victim");
    writeFile(victim_, kVictimText);
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
  }

  // Another user's link `name` in the shared directory, to the victim.
  std::string plantLink(const std::string& name) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(::symlink(victim_.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    return path;
  }
  std::string plantFifo(const std::string& name) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
    return path;
  }

  void expectVictimUntouched() {
    struct stat info {};
    ASSERT_EQ(::stat(victim_.c_str(), &info), 0);
    EXPECT_EQ(readFile(victim_), kVictimText);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());  // root's, when the test can plant links
  }
  bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }
  bool isThere(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }

  // Starts the server in the shared directory on a free port with `args` after -h and -p.
  ServerProcess& start(const std::vector<std::string>& args) {
    port_ = freeUdpPort(AF_INET);
    std::vector<std::string> all{"-h", "127.0.0.1", "-p", std::to_string(port_)};
    all.insert(all.end(), args.begin(), args.end());
    server_ = std::make_unique<ServerProcess>(dir_, all);
    return *server_;
  }
  std::string listening() const {
    return "UDP Server listening on 127.0.0.1:" + std::to_string(port_);
  }
  // Waits, bounded, until `path` is there; true if it is.
  bool waitFor(const std::string& path) {
    for (int i = 0; i < 500 && !isThere(path); ++i) ::usleep(10'000);
    return isThere(path);
  }

  TempDir dir_;  // mode 1777: the server's working directory, where names are planted
  TempDir own_;  // mode 0700: root's own, with the victim
  std::string victim_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(PlantedNames, ALinkAtLogTxtOrTheJournalIsRefusedAtStart) {
  SKIP_UNLESS_ROOT();
  plantLink("log.txt");
  auto& refusedLog = start({});
  EXPECT_EQ(refusedLog.waitExit(), 2);
  EXPECT_EQ(refusedLog.drainStderr(500ms), "open log.txt: " + std::string(kPlanted) + "\n");
  expectVictimUntouched();
  ASSERT_EQ(::unlink(dir_.file("log.txt").c_str()), 0);

  const std::string journal = plantLink("records.journal");
  auto& refusedJournal = start({"-j", journal});
  EXPECT_EQ(refusedJournal.waitExit(), 1);
  EXPECT_EQ(refusedJournal.nextLine(500ms),
            "Failed to open journal " + journal + ": " + std::string(kPlanted));
  expectVictimUntouched();
}

TEST_F(PlantedNames, ALinkAtTheMetricsTemporaryFileIsReplacedNotWrittenThrough) {
  SKIP_UNLESS_ROOT();
  const std::string metrics = dir_.file("metrics.prom");
  plantLink("metrics.prom.tmp");
  auto& server = start({"-s", metrics});
  ASSERT_EQ(server.nextLine(), listening());
  ASSERT_TRUE(waitFor(metrics));
  EXPECT_EQ(askOnce(AF_INET, port_, "version"), std::string(kVersionReply));
  EXPECT_TRUE(isRegularFile(metrics));
  EXPECT_NE(readFile(metrics).find("tessaline_ledger_"), std::string::npos);
  EXPECT_FALSE(isThere(metrics + ".tmp"));
  expectVictimUntouched();
}

TEST_F(PlantedNames, ALinkAtTheJournalsRewriteNameIsReplacedNotWrittenThrough) {
  SKIP_UNLESS_ROOT();
  // A version 1 journal is rewritten through PATH.tmp at the start.
  const std::string journal = dir_.file("records.journal");
  writeFile(journal, test_common::v1JournalOf({{"a", "1"}, {"b", "2"}}));
  plantLink("records.journal.tmp");
  auto& server = start({"-j", journal});
  EXPECT_EQ(server.nextLine(), "Restored 2 records from " + journal);
  EXPECT_EQ(server.nextLine(), "Journal " + journal + ": rewritten in format version 2");
  ASSERT_EQ(server.nextLine(), listening());
  EXPECT_EQ(askOnce(AF_INET, port_, "b"), "b=2");
  EXPECT_TRUE(isRegularFile(journal));
  EXPECT_FALSE(isThere(journal + ".tmp"));
  expectVictimUntouched();
}

// Overwrites past 1 MiB start a compaction, whose snapshot is written to PATH.tmp.
TEST_F(PlantedNames, ALinkAtTheCompactionsSnapshotNameIsReplacedNotWrittenThrough) {
  SKIP_UNLESS_ROOT();
  const std::string journal = dir_.file("records.journal");
  plantLink("records.journal.tmp");
  auto& server = start({"-j", journal, "-l", "events"});
  ASSERT_EQ(server.nextLine(), "Created journal " + journal);
  ASSERT_EQ(server.nextLine(), listening());
  UdpPeer client(AF_INET, port_);
  const std::string padding(3500, '.');
  // The line is written after the batch that finished the compaction is sent: it is in log.txt
  // by the time the next reply comes.
  const std::string compacted = "Compacted journal " + journal + ": ";
  bool seen = false;
  for (int sent = 0; sent < 2000 && !seen; ++sent) {
    const std::string value = std::to_string(sent) + padding;
    client.send("k" + std::to_string(sent % 5) + "=" + value);
    ASSERT_EQ(client.receive(), "INSERTED VALUE '" + value + "'") << sent;
    seen = readFile(dir_.file("log.txt")).find(compacted) != std::string::npos;
  }
  ASSERT_TRUE(seen) << readFile(dir_.file("log.txt"));
  client.send("k4");
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("k4=")) << *reply;
  EXPECT_TRUE(isRegularFile(journal));
  EXPECT_FALSE(isThere(journal + ".tmp"));
  expectVictimUntouched();
}

// The operator moves log.txt away; another user puts a link under the name before the reopen.
TEST_F(PlantedNames, AReopenRefusesALinkPlantedAtLogTxtAndKeepsTheOldFile) {
  SKIP_UNLESS_ROOT();
  auto& server = start({});
  ASSERT_EQ(server.nextLine(), listening());
  ASSERT_EQ(std::rename(dir_.file("log.txt").c_str(), dir_.file("log.txt.1").c_str()), 0);
  plantLink("log.txt");
  ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
  const std::string refusal = "Failed to reopen log.txt: open log.txt: " + std::string(kPlanted);
  EXPECT_EQ(server.nextLine(), refusal);
  EXPECT_EQ(askOnce(AF_INET, port_, "version"), std::string(kVersionReply));
  expectVictimUntouched();
  const std::string old = readFile(dir_.file("log.txt.1"));
  EXPECT_TRUE(old.starts_with(listening() + "\n" + refusal + "\n")) << old;
}

// A rotation moves log.txt to log.txt.1 and the generations up, and creates a new log.txt: the
// links planted at the generations' names are moved or replaced, never written through.
TEST_F(PlantedNames, RotationNeverWritesThroughLinksAtTheGenerationsNames) {
  SKIP_UNLESS_ROOT();
  plantLink("log.txt.1");
  plantLink("log.txt.2");
  plantLink("log.txt.4");
  auto& server = start({"-r", "300", "-k", "3"});
  ASSERT_EQ(server.nextLine(), listening());
  UdpPeer client(AF_INET, port_);
  for (int i = 0; i < 20; ++i) {
    client.send("key" + std::to_string(i) + "=value");
    ASSERT_EQ(client.receive(), "INSERTED VALUE 'value'") << i;
  }
  EXPECT_TRUE(isRegularFile(dir_.file("log.txt")));
  EXPECT_TRUE(isRegularFile(dir_.file("log.txt.1")));
  EXPECT_FALSE(isThere(dir_.file("log.txt.4")));
  expectVictimUntouched();
}

TEST_F(PlantedNames, AFifoAtLogTxtOrTheMetricsTemporaryFileHangsNothing) {
  plantFifo("log.txt");
  auto& refused = start({});
  EXPECT_EQ(refused.waitExit(), 2);
  EXPECT_EQ(refused.drainStderr(500ms), "open log.txt: " + std::string(kNotRegular) + "\n");
  ASSERT_EQ(::unlink(dir_.file("log.txt").c_str()), 0);

  const std::string metrics = dir_.file("metrics.prom");
  plantFifo("metrics.prom.tmp");
  auto& server = start({"-s", metrics});
  ASSERT_EQ(server.nextLine(), listening());
  EXPECT_EQ(askOnce(AF_INET, port_, "version"), std::string(kVersionReply));
  ASSERT_TRUE(waitFor(metrics));
  EXPECT_TRUE(isRegularFile(metrics));
  EXPECT_FALSE(isThere(metrics + ".tmp"));
}

TEST_F(PlantedNames, TheOperatorsOwnLinksKeepWorking) {
  // In a private directory, links to files elsewhere (a relative one included); and in the
  // shared one, a link of root's own.
  TempDir operatorDir;
  std::filesystem::create_directory(operatorDir.path() / "data");
  const std::string journal = operatorDir.file("records.journal");
  writeFile(operatorDir.file("data/records.journal"), "");
  ASSERT_EQ(::symlink("data/records.journal", journal.c_str()), 0);
  const std::string realLog = operatorDir.file("data/server.log");
  ASSERT_EQ(::symlink(realLog.c_str(), dir_.file("log.txt").c_str()), 0);
  auto& server = start({"-j", journal});
  ASSERT_EQ(server.nextLine(), "Restored 0 records from " + journal);
  ASSERT_EQ(server.nextLine(), listening());
  EXPECT_EQ(askOnce(AF_INET, port_, "k=v"), "INSERTED VALUE 'v'");
  EXPECT_TRUE(std::filesystem::is_symlink(journal));
  EXPECT_TRUE(isRegularFile(operatorDir.file("data/records.journal")));
  EXPECT_GT(std::filesystem::file_size(operatorDir.file("data/records.journal")), 0u);
  EXPECT_TRUE(
      readFile(realLog).starts_with("Restored 0 records from " + journal + "\n" + listening()));
}

// The journal tool's runs, bounded: its exit status (-1 when it had to be killed) and stderr.
struct ToolRun {
  int status = -1;
  std::string err;
};

// Runs tes_lg_journal with `args` in `dir`, its address space capped (where no sanitizer maps
// its shadow) so that a tool reading a device without end fails instead of taking the machine's
// memory; at most 5 s.
ToolRun runTool(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), TES_LG_JOURNAL_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = dir.file("tool.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    if (err < 0 || null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ToolRun run;
  const auto status = test_common::reapWithin(pid, 5s);
  if (status) {
    run.status = test_common::shellStatus(*status);
  } else {
    test_common::killAndReap(pid);
  }
  run.err = readFile(errPath);
  return run;
}

TEST_F(PlantedNames, TheJournalToolRefusesDevicesFifosAndPlantedLinksAtOnce) {
  const std::string fifo = plantFifo("fifo");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"check", "/dev/zero"}, "Failed to open journal /dev/zero: not a regular file\n"},
      {{"dump", "/dev/zero"}, "Failed to open journal /dev/zero: not a regular file\n"},
      {{"check", fifo}, "Failed to open journal " + fifo + ": not a regular file\n"},
      {{"salvage", fifo, dir_.file("out")},
       "Failed to open journal " + fifo + ": not a regular file\n"},
  };
  if (::geteuid() == 0) {
    const std::string link = plantLink("records.journal");
    cases.push_back(
        {{"check", link}, "Failed to open journal " + link + ": " + std::string(kPlanted) + "\n"});
  } else {
    std::cout << "the planted link's case skipped: lchown needs root\n";
  }
  for (const auto& c : cases) {
    const auto run = runTool(own_, c.args);
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args[1];
  }
  EXPECT_FALSE(isThere(dir_.file("out")));
  expectVictimUntouched();
}

TEST_F(PlantedNames, ADeviceOrAFifoAsJournalIsRefusedAtStart) {
  const std::string fifo = plantFifo("records.journal");
  for (const std::string& journal : {std::string("/dev/zero"), fifo}) {
    auto& server = start({"-j", journal});
    EXPECT_EQ(server.waitExit(), 1) << journal;
    EXPECT_EQ(server.nextLine(500ms),
              "Failed to open journal " + journal + ": " + std::string(kNotRegular));
  }
}

}  // namespace
}  // namespace ledger::testing
