// The real server with its journal on a small file system of the test's own (a tmpfs mounted in
// a mount namespace of this test process, as root; skipped where that is not possible): a full
// disk refuses insertions and keeps serving retrievals, a restart on it comes up, freed room
// takes insertions again; a value full of well-formed journal bytes, written with little room
// left and then killed, never keeps the journal from loading; a compaction that does not fit
// fails and leaves the old journal in use; and a file system without fallocate writes without a
// reservation.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/server_process.h"
#include "common/test_needs.h"
#include "journal/journal_format.h"

namespace ledger::testing {
namespace {

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing mounted here may reach the rest of the machine.
    if (const auto reason = enterPrivateMountNamespace()) GTEST_SKIP() << *reason;
    disk_ = dir_.file("disk");
    ASSERT_EQ(::mkdir(disk_.c_str(), 0700), 0);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "no tmpfs: mount: " << std::strerror(errno);
    }
    mounted_ = true;
  }

  void TearDown() override {
    server_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  std::string journalPath() const { return disk_ + "/records.journal"; }
  std::string fullLine() const {
    return "Journal " + journalPath() +
           " full, refusing insertions: fallocate: No space left on device";
  }

  // Starts the server on the journal, with `more` options; gives its console lines up to the
  // listening line, which must come (and no exit before it).
  std::vector<std::string> start(const std::vector<std::string>& more = {}) {
    port_ = freeUdpPort(AF_INET);
    std::vector<std::string> args{"-h", "127.0.0.1",  "-p", std::to_string(port_),
                                  "-j", journalPath()};
    args.insert(args.end(), more.begin(), more.end());
    server_ = std::make_unique<ServerProcess>(dir_, args);
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) {
      const auto line = server_->nextLine();
      if (!line) break;
      if (line->starts_with("UDP Server listening on ")) {
        server_->closeStdout();  // long lines: only log.txt keeps them
        return lines;
      }
      lines.push_back(*line);
    }
    ADD_FAILURE() << "the server did not come up; its lines: " << ::testing::PrintToString(lines);
    return lines;
  }

  void kill() { ASSERT_EQ(server_->crash(), 128 + SIGKILL); }

  std::optional<std::string> ask(const std::string& request) {
    return askOnce(AF_INET, port_, request);
  }

  // Fills the file system with a file of its own until it takes no more.
  void fill() {
    const int fd = ::open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (int i = 0; i < 4096 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    ::close(fd);
  }
  void freeRoom() { std::filesystem::remove(disk_ + "/filler"); }

  // Whether "late=1" is taken within a few of the journal's room checks (at most one a second)
  // after room was freed: asked again every 100 ms, for at most 6 s.
  bool insertsAgain() {
    for (int i = 0; i < 60; ++i) {
      if (ask("late=1") == "INSERTED VALUE '1'") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Every record a client was told is in, served as it was told.
  void expectAcknowledged() {
    for (const auto& [key, value] : acked_) EXPECT_EQ(ask(key), key + "=" + value) << key;
  }

  TempDir dir_;
  std::string disk_;
  bool mounted_ = false;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::map<std::string, std::string> acked_;
};

TEST_F(SmallDisk, FullJournalRefusesInsertionsServesRetrievalsAndTakesThemAgainWithRoom) {
  EXPECT_EQ(start(), std::vector<std::string>{"Created journal " + journalPath()});
  fill();
  const std::string value(3000, 'v');
  std::string refusedKey;
  for (int i = 0; i < 1000 && refusedKey.empty(); ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto reply = ask(key + "=" + value);
    ASSERT_TRUE(reply) << key;
    if (*reply == "INSERTED VALUE '" + value + "'") {
      acked_[key] = value;
    } else {
      ASSERT_EQ(*reply, "ERROR: Journal full, '" + key + "' not inserted.");
      refusedKey = key;
    }
  }
  ASSERT_FALSE(refusedKey.empty()) << "the journal never filled";
  EXPECT_GT(acked_.size(), 10u);  // the reservation made before the disk filled was used
  EXPECT_EQ(ask(refusedKey), "ERROR: Query '" + refusedKey + "' not found.");
  EXPECT_EQ(ask("version"), "Quorbell's Tessaline_Ledger Version 1.4");
  expectAcknowledged();
  const std::string log = readFile(dir_.file("log.txt"));
  EXPECT_NE(log.find(fullLine() + "\n"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find(": ERROR: Journal full, '" + refusedKey + "' not inserted.\n"),
            std::string::npos);

  // A restart on the full disk comes up, refusing insertions and serving retrievals.
  kill();
  EXPECT_EQ(start(), (std::vector<std::string>{"Restored " + std::to_string(acked_.size()) +
                                                   " records from " + journalPath(),
                                               fullLine()}));
  expectAcknowledged();
  EXPECT_EQ(ask("late=1"), "ERROR: Journal full, 'late' not inserted.");

  // Room freed: within a few of the checks (at most one a second), insertions are taken again.
  freeRoom();
  ASSERT_TRUE(insertsAgain());
  acked_["late"] = "1";
  EXPECT_NE(readFile(dir_.file("log.txt"))
                .find("Journal " + journalPath() + " has room again, accepting insertions\n"),
            std::string::npos);
  kill();
  EXPECT_EQ(start(), std::vector<std::string>{"Restored " + std::to_string(acked_.size()) +
                                              " records from " + journalPath()});
  expectAcknowledged();
}

// "-l events" on a full disk: the journal's state lines, and no line for each refused insertion.
TEST_F(SmallDisk, EventsDetailLogsTheJournalFillingButNoRefusedRequest) {
  EXPECT_EQ(start({"-l", "events"}), std::vector<std::string>{"Created journal " + journalPath()});
  fill();
  const std::string value(3000, 'v');
  int refusals = 0;
  for (int i = 0; i < 1000 && refusals < 5; ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto reply = ask(key + "=" + value);
    ASSERT_TRUE(reply) << key;
    if (*reply == "ERROR: Journal full, '" + key + "' not inserted.") ++refusals;
  }
  ASSERT_EQ(refusals, 5) << "the journal never filled";
  freeRoom();
  ASSERT_TRUE(insertsAgain());
  // Each ask is a client of its own: their lines aside, the log holds the journal's lines alone.
  std::istringstream log(readFile(dir_.file("log.txt")));
  std::string kept;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("New client connected: ") && !line.starts_with("Client disconnected: "))
      kept += line + "\n";
  }
  EXPECT_EQ(kept, "Created journal " + journalPath() + "\nUDP Server listening on 127.0.0.1:" +
                      std::to_string(port_) + "\n" + fullLine() + "\nJournal " + journalPath() +
                      " has room again, accepting insertions\n");
}

// The value holds hundreds of well-formed entries of the old format and frames under other
// salts. Written with the disk full up to the journal's last page, then the server killed: the
// restart must come up with every acknowledged record (a server without the reservation and the
// salted frames tore that write and refused every restart after it for damage).
TEST_F(SmallDisk, PoisonedValueWithLittleRoomLeftNeverKeepsTheJournalFromLoading) {
  EXPECT_EQ(start(), std::vector<std::string>{"Created journal " + journalPath()});
  for (int i = 0; i < 5; ++i) {
    const std::string key = "before" + std::to_string(i);
    ASSERT_EQ(ask(key + "=" + std::to_string(i)), "INSERTED VALUE '" + std::to_string(i) + "'");
    acked_[key] = std::to_string(i);
  }
  std::string poison;
  for (int i = 0; poison.size() < 3900; ++i) {
    journal::v1::appendEntry(poison, "p" + std::to_string(i), "x");
    std::string entry;
    journal::appendEntry(entry, "q" + std::to_string(i), "y");
    if (i % 8 == 0) journal::appendFrame(poison, 0x0123456789abcdefULL, entry, 1);
  }
  fill();
  for (int i = 0; i < 200; ++i) {
    const std::string key = "poison" + std::to_string(i);
    const auto reply = ask(key + "=" + poison);
    if (!reply) break;  // a server that died on the write
    if (*reply != "INSERTED VALUE '" + poison + "'") {
      ASSERT_EQ(*reply, "ERROR: Journal full, '" + key + "' not inserted.");
      break;
    }
    acked_[key] = poison;
  }
  ::kill(server_->pid(), SIGKILL);
  server_->waitExit();
  start();
  expectAcknowledged();
}

// A version 1 journal on a full disk cannot be rewritten at start: the server comes up with its
// records, refusing insertions (the rewrite's room asked for first, so that the checks while
// refusing write nothing), and rewrites it once room is freed.
TEST_F(SmallDisk, VersionOneJournalOnAFullDiskIsRewrittenOnceThereIsRoom) {
  std::string old;
  journal::v1::appendHeader(old);
  for (int i = 0; i < 20; ++i) {
    const std::string key = "old" + std::to_string(i);
    journal::v1::appendEntry(old, key, std::string(1000, 'o'));
    acked_[key] = std::string(1000, 'o');
  }
  std::ofstream(journalPath(), std::ios::binary) << old;
  fill();
  EXPECT_EQ(start(), (std::vector<std::string>{
                         "Restored 20 records from " + journalPath(),
                         "Journal " + journalPath() + " full, refusing insertions: fallocate " +
                             journalPath() + ".tmp: No space left on device"}));
  expectAcknowledged();
  EXPECT_EQ(ask("new=1"), "ERROR: Journal full, 'new' not inserted.");
  EXPECT_FALSE(std::filesystem::exists(journalPath() + ".tmp"));
  freeRoom();
  bool accepted = false;
  for (int i = 0; i < 60 && !accepted; ++i) {
    accepted = ask("new=1") == "INSERTED VALUE '1'";
    if (!accepted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(accepted);
  acked_["new"] = "1";
  EXPECT_EQ(journal::checkHeader(readFile(journalPath())).version, journal::kFormatVersion);
  kill();
  EXPECT_EQ(start(), std::vector<std::string>{"Restored 21 records from " + journalPath()});
  expectAcknowledged();
}

// A compaction falls due with the disk full: its snapshot does not fit, so it fails, is logged,
// leaves no PATH.tmp, and the server goes on with the old journal; with room again, a later
// compaction succeeds, and a restart finds the last acknowledged value.
TEST_F(SmallDisk, CompactionOnAFullDiskFailsAndTheOldJournalGoesOn) {
  // Room for a reservation of 2 MiB, more than the 1 MiB from which a journal is compacted.
  ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT, "size=4m"), 0)
      << std::strerror(errno);
  EXPECT_EQ(start(), std::vector<std::string>{"Created journal " + journalPath()});
  fill();
  // log.txt grows by two values a request: read every 32nd request, else the test is quadratic.
  const auto logHas = [&](int i, const std::string& text) {
    return i % 32 == 0 && readFile(dir_.file("log.txt")).find(text) != std::string::npos;
  };
  const std::string failedLine = "Failed to compact journal " + journalPath() + ": writing " +
                                 journalPath() + ".tmp: No space left on device";
  // One key overwritten again and again: the journal outgrows twice its live records at once.
  // Gives the reply's first words.
  const auto overwrite = [&](int i) {
    std::string value = std::to_string(i);
    value.resize(3000, 'c');
    const auto reply = ask("k=" + value);
    if (!reply) return std::string("(no reply)");
    if (*reply != "INSERTED VALUE '" + value + "'") return reply->substr(0, 40);
    acked_["k"] = value;
    return std::string("INSERTED");
  };
  int i = 0;
  for (; i < 1000 && !logHas(i, failedLine + "\n"); ++i) ASSERT_EQ(overwrite(i), "INSERTED") << i;
  ASSERT_TRUE(logHas(0, failedLine + "\n")) << "no compaction failed";
  EXPECT_FALSE(std::filesystem::exists(journalPath() + ".tmp"));
  expectAcknowledged();

  freeRoom();
  const std::string compacted = "Compacted journal " + journalPath() + ": ";
  for (; i < 3000 && !logHas(i, compacted); ++i) {
    const std::string reply = overwrite(i);
    ASSERT_NE(reply, "(no reply)") << i;
    if (reply != "INSERTED") std::this_thread::sleep_for(100ms);  // the room check, once a second
  }
  EXPECT_TRUE(logHas(0, compacted));
  expectAcknowledged();
  kill();
  EXPECT_EQ(start(), std::vector<std::string>{"Restored 1 records from " + journalPath()});
  expectAcknowledged();
}

// A file system without fallocate (ramfs): one line says so, and insertions are written without
// a reservation, as before there was one.
TEST_F(SmallDisk, WithoutFallocateTheJournalWritesWithoutAReservation) {
  const std::string ram = dir_.file("ram");
  ASSERT_EQ(::mkdir(ram.c_str(), 0700), 0);
  if (::mount("ramfs", ram.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no ramfs: mount: " << std::strerror(errno);
  }
  const std::string path = ram + "/records.journal";
  port_ = freeUdpPort(AF_INET);
  server_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-j", path});
  EXPECT_EQ(server_->nextLine(), "Created journal " + path);
  EXPECT_EQ(server_->nextLine(),
            "Journal " + path +
                ": no room can be reserved on its file system (fallocate: Operation not "
                "supported), writing without a reservation");
  EXPECT_EQ(server_->nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port_));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask("k" + std::to_string(i) + "=v"), "INSERTED VALUE 'v'");
  }
  kill();
  server_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-j", path});
  EXPECT_EQ(server_->nextLine(), "Restored 3 records from " + path);
  server_.reset();
  ::umount2(ram.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace ledger::testing
