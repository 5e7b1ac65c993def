// The real server with a journal: records back after a restart and after SIGKILL at moments of a
// table, a torn tail cut off at every byte of the last entry, damage refused with the file left
// as it was, a full disk, two servers on one journal, and compaction while requests go on.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "common/journal_builder.h"
#include "common/server_process.h"
#include "journal/journal_format.h"

namespace ledger::testing {
namespace {

constexpr journal::Salt kSalt = 0x1234567890abcdefULL;

// The keys of a journal file in the order of their first entry, with their last values.
std::vector<std::pair<std::string, std::string>> recordsIn(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> records;
  std::map<std::string, std::size_t> at;
  journal::walk(bytes, journal::OnBadFrame::stop, [&](const journal::Entry& e) {
    const auto [it, fresh] = at.emplace(std::string(e.key), records.size());
    if (fresh) records.emplace_back(e.key, e.value);
    records[it->second].second = e.value;
  });
  return records;
}

// `count` batches of one insertion each, of distinct keys.
std::vector<std::vector<std::pair<std::string, std::string>>> manyBatches(std::size_t count) {
  std::vector<std::vector<std::pair<std::string, std::string>>> batches;
  for (std::size_t i = 0; i < count; ++i) {
    batches.push_back({{"key" + std::to_string(i), std::string(200, 'v')}});
  }
  return batches;
}

class JournalServer : public ::testing::Test {
 protected:
  std::string journalPath() const { return dir_.file("records.journal"); }

  // Starts the server on the journal; expects `firstLines`, then it to restore `records` (or to
  // create the journal, when there is no file yet), then `laterLines`, and then to listen.
  void start(std::size_t records, const std::vector<std::string>& firstLines = {},
             const std::vector<std::string>& laterLines = {}) {
    const bool created = !std::filesystem::exists(journalPath());
    port_ = freeUdpPort(AF_INET);
    server_ = std::make_unique<ServerProcess>(
        dir_, std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-j",
                                       journalPath()});
    for (const auto& line : firstLines) ASSERT_EQ(server_->nextLine(), line);
    ASSERT_EQ(server_->nextLine(),
              created ? "Created journal " + journalPath()
                      : "Restored " + std::to_string(records) + " records from " + journalPath());
    for (const auto& line : laterLines) ASSERT_EQ(server_->nextLine(), line);
    ASSERT_EQ(server_->nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port_));
  }

  void kill() { ASSERT_EQ(server_->crash(), 128 + SIGKILL); }

  std::optional<std::string> ask(const std::string& request) {
    return askOnce(AF_INET, port_, request);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(JournalServer, RecordsComeBackInOrderWithTheirLastValues) {
  start(0);
  struct stat info {};
  ASSERT_EQ(::stat(journalPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string odd("nul\0lf\n\xff", 9);
  for (const std::string& request : {std::string("b=1"), std::string("a=2"), odd + "=" + odd,
                                     std::string("b=3"), std::string("empty=")}) {
    EXPECT_TRUE(ask(request).value_or("").starts_with("INSERTED VALUE")) << request;
  }
  EXPECT_EQ(ask("version=1"), std::string("You tried to create a 'version' key value pair\n"
                                          "This isn't allowed."));
  server_.reset();  // SIGKILL: nothing is flushed at exit

  start(4);
  EXPECT_EQ(ask("b"), "b=3");
  EXPECT_EQ(ask(odd), odd + "=" + odd);
  EXPECT_EQ(ask("empty"), "empty=");
  EXPECT_EQ(ask("version"), "Quorbell's Tessaline_Ledger Version 1.4");
  const std::vector<std::pair<std::string, std::string>> order = {
      {"b", "3"}, {"a", "2"}, {odd, odd}, {"empty", ""}};
  EXPECT_EQ(recordsIn(readFile(journalPath())), order);
  // The restored lines come before the listening line, in log.txt as on the console.
  EXPECT_TRUE(readFile(dir_.file("log.txt"))
                  .starts_with("Restored 4 records from " + journalPath() + "\nUDP Server"));
}

TEST_F(JournalServer, TornLastBatchCutAtEveryByteIsDroppedAndLogged) {
  std::vector<std::size_t> offsets;  // each batch's frame, then the end
  const std::string whole = test_common::framedJournalOf(
      kSalt, {{{"one", "1"}}, {{"two", "2"}}, {{"three", "33"}}}, &offsets);
  const std::size_t last = offsets[2];
  for (std::size_t end = last + 1; end < whole.size(); ++end) {
    SCOPED_TRACE(end);
    writeFile(journalPath(), whole.substr(0, end));
    const std::string dropped = std::to_string(end - last);
    const std::string copy = journalPath() + ".torn-" + std::to_string(last);
    start(2, {"Journal " + journalPath() + ": dropped " + dropped +
              " bytes of an incomplete last batch, copied to " + copy});
    // What was cut is kept beside the journal, byte for byte.
    EXPECT_EQ(readFile(copy), whole.substr(last, end - last));
    std::filesystem::remove(copy);
    EXPECT_EQ(ask("two"), "two=2");
    EXPECT_EQ(ask("three"), "ERROR: Query 'three' not found.");
    EXPECT_EQ(ask("three=3"), "INSERTED VALUE '3'");  // appended after the cut, not the torn bytes
    server_.reset();
    EXPECT_EQ(recordsIn(readFile(journalPath())), (std::vector<std::pair<std::string, std::string>>{
                                                      {"one", "1"}, {"two", "2"}, {"three", "3"}}));
  }
}

TEST_F(JournalServer, DamageRefusesToStartAndLeavesTheFileAsItWas) {
  std::vector<std::size_t> offsets;  // each batch's frame, then the end
  const std::string whole = test_common::framedJournalOf(
      kSalt, {{{"one", "1"}}, {{"two", "2"}}, {{"three", "3"}}}, &offsets);
  std::string midEntry = whole;
  midEntry[offsets[1] + 9] ^= 0x20;
  std::string otherVersion = whole;
  otherVersion[8] = 7;
  std::string otherSalt = whole;  // the header's salt no longer that of the frames
  otherSalt[12] ^= 1;
  // Its second half overwritten with noise: far more than a crash tears of one batch.
  std::vector<std::size_t> bigAt;
  const std::string big = test_common::framedJournalOf(kSalt, manyBatches(6000), &bigAt);
  ASSERT_GT(big.size() - bigAt[3000], 2 * journal::kMaxTornBatch);
  const std::string halfNoise =
      big.substr(0, bigAt[3000]) + test_common::noiseBytes(big.size() - bigAt[3000]);
  // The last frame with a wrong byte, then bytes that are no frame: nothing a crash writes.
  std::string afterTorn = whole;
  afterTorn[offsets[2] + journal::kFrameHeaderSize] ^= 0x20;
  afterTorn += test_common::noiseBytes(64);
  const struct {
    std::string bytes;
    std::string line;
  } cases[] = {
      {midEntry, ": damaged batch at offset " + std::to_string(offsets[1])},
      {halfNoise, ": damaged batch at offset " + std::to_string(bigAt[3000])},
      {afterTorn, ": damaged batch at offset " + std::to_string(offsets[2])},
      {"key=value\n", ": not a journal (bad header at offset 0)"},
      {otherVersion, ": unknown format version 7 at offset 8"},
      {otherSalt, ": not a journal (bad header at offset 0)"},
  };
  for (const auto& c : cases) {
    writeFile(journalPath(), c.bytes);
    ServerProcess server(dir_, {"-h", "127.0.0.1", "-p", "0", "-j", journalPath()});
    EXPECT_EQ(server.waitExit(), 1) << c.line;
    EXPECT_EQ(server.nextLine(500ms), "Journal " + journalPath() + c.line);
    EXPECT_EQ(readFile(journalPath()), c.bytes) << c.line;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1 + std::filesystem::exists(dir_.file("log.txt")))
        << c.line << ": nothing beside the journal but the log";
  }
}

// A mistyped path is told apart from an empty journal: only a file this start made is created.
TEST_F(JournalServer, CreatedJournalIsToldApartFromAnEmptyOne) {
  start(0);  // "Created journal ..."
  server_.reset();
  ASSERT_EQ(readFile(journalPath()).size(), journal::kHeaderSize);
  start(0);  // the header alone: "Restored 0 records from ..."
  server_.reset();
  { std::ofstream(journalPath(), std::ios::trunc).flush(); }
  start(0);  // an empty file, as a crash right after its creation leaves it: restored too
}

TEST_F(JournalServer, SecondServerOnTheSameJournalRefuses) {
  start(0);
  EXPECT_EQ(ask("k=v"), "INSERTED VALUE 'v'");
  // From another directory: a second server in the first's directory is refused at its log.txt.
  const TempDir elsewhere;
  ServerProcess second(elsewhere, {"-h", "127.0.0.1", "-p", "0", "-j", journalPath()});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(second.nextLine(500ms), "Journal " + journalPath() + " is in use by another server");
  EXPECT_EQ(ask("k"), "k=v");  // the first goes on
}

// A device is no journal: refused at its open, before a byte is read from it or written to it
// (/dev/zero would be read until memory runs out, /dev/full fail the header's write). A write
// that fails on a real journal is WriteFailureSendsNothingOfTheBatchCutsBackAndExits.
TEST(JournalStart, ADeviceIsRefusedAtItsOpen) {
  for (const char* device : {"/dev/full", "/dev/zero", "/dev/null"}) {
    TempDir dir;
    ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", "-j", device});
    EXPECT_EQ(server.waitExit(), 1) << device;
    EXPECT_EQ(server.nextLine(500ms),
              std::string("Failed to open journal ") + device + ": not a regular file");
  }
}

// A file size limit stands in for a write that fails although room was reserved (the
// reservation is past the file's size, which the limit does not look at): the insertion that
// does not fit is never acknowledged, the server cuts the journal back to its last synced batch
// and exits, and the next start finds no torn tail. With several workers the one that fails stops
// the others too.
class JournalFailure : public JournalServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(JournalFailure, WriteFailureSendsNothingOfTheBatchCutsBackAndExits) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  port_ = freeUdpPort(AF_INET);
  server_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-j",
                                     journalPath(), "-t", GetParam()});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(server_->nextLine(), "Created journal " + journalPath());
  ASSERT_TRUE(server_->nextLine());

  const std::string value(3000, 'v');
  UdpPeer client(AF_INET, port_);
  for (int i = 0; i < 3; ++i) {
    client.send("k" + std::to_string(i) + "=" + value);
    ASSERT_EQ(client.receive(), "INSERTED VALUE '" + value + "'") << i;
  }
  client.send("k3=" + value);
  EXPECT_EQ(server_->waitExit(), 1);
  EXPECT_EQ(client.receive(200ms), std::nullopt);
  const std::string console = server_->drainStdout(300ms);
  EXPECT_NE(console.find("Failed to write journal " + journalPath() + ": write: File too large\n"),
            std::string::npos)
      << console;
  const std::size_t synced =
      journal::kHeaderSize + 3 * (journal::kFrameHeaderSize + journal::kEntryHeaderSize + 2 + 3000);
  EXPECT_EQ(std::filesystem::file_size(journalPath()), synced);

  start(3);  // no "dropped" line: there is nothing to cut
  EXPECT_EQ(ask("k2"), "k2=" + value);
  EXPECT_EQ(ask("k3"), "ERROR: Query 'k3' not found.");
}

INSTANTIATE_TEST_SUITE_P(Workers, JournalFailure, ::testing::Values("1", "4"));

// Compactions while four workers insert at once: a compaction replaces the file a commit of
// another worker may be writing and syncing, so the file is taken from the commit only once it
// has ended. No write fails, nothing is lost, and the journal reads back whole.
TEST_F(JournalServer, CompactionsWhileFourWorkersCommitLoseNothing) {
  port_ = freeUdpPort(AF_INET);
  server_ = std::make_unique<ServerProcess>(
      dir_, std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-j",
                                     journalPath(), "-t", "4", "-l", "events"});
  ASSERT_EQ(server_->nextLine(), "Created journal " + journalPath());
  ASSERT_TRUE(server_->nextLine());
  constexpr int kClients = 8;
  constexpr int kRounds = 200;  // 8 x 200 values of 1,000 bytes over 16 keys: several MiB
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<UdpPeer>(AF_INET, port_));
  std::map<std::string, std::string> last;  // the value each client's key was last given
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kClients; ++c) {
      const std::string key = "k" + std::to_string(c * 2 + round % 2);
      const std::string value = std::to_string(round) + std::string(1000, 'a' + c);
      clients[c]->send(key + "=" + value);
      last[key] = value;
    }
    for (int c = 0; c < kClients; ++c) {
      // Each client's own keys: its acknowledgement, with the other clients' notices around it.
      bool acknowledged = false;
      for (int i = 0; i < 4 * kClients && !acknowledged; ++i) {
        const auto datagram = clients[c]->receive();
        ASSERT_TRUE(datagram) << "round " << round << ", client " << c;
        acknowledged = datagram->starts_with("INSERTED VALUE");
      }
      ASSERT_TRUE(acknowledged) << "round " << round << ", client " << c;
    }
  }
  kill();
  const std::string log = dir_.read("log.txt");
  EXPECT_NE(log.find("Compacted journal " + journalPath()), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  const auto records = recordsIn(dir_.read(journalPath()));
  EXPECT_EQ(records.size(), last.size());
  for (const auto& [key, value] : records) EXPECT_EQ(value, last[key]) << key;
}

// A journal an older server wrote loads whole and is rewritten in the new format before the
// socket is bound; what is appended after that reads back after a restart.
TEST_F(JournalServer, VersionOneJournalIsRewrittenAtStart) {
  const std::string old = test_common::v1JournalOf({{"one", "1"}, {"two", "2"}, {"one", "uno"}});
  writeFile(journalPath(), old);
  start(2, {}, {"Journal " + journalPath() + ": rewritten in format version 2"});
  EXPECT_EQ(ask("one"), "one=uno");
  EXPECT_EQ(ask("three=3"), "INSERTED VALUE '3'");
  server_.reset();
  const std::string now = readFile(journalPath());
  EXPECT_EQ(journal::checkHeader(now).version, journal::kFormatVersion);
  EXPECT_EQ(recordsIn(now), (std::vector<std::pair<std::string, std::string>>{
                                {"one", "uno"}, {"two", "2"}, {"three", "3"}}));
  EXPECT_FALSE(std::filesystem::exists(journalPath() + ".tmp"));
  start(3);
  EXPECT_EQ(ask("two"), "two=2");
}

// Writers each insert their own keys with increasing values and keep the highest value the
// server acknowledged per key.
class Writers {
 public:
  static constexpr int kSlots = 4;

  Writers(int count, int port, std::size_t padding) : padding_(padding) {
    for (int i = 0; i < count; ++i)
      writers_.push_back({std::make_unique<UdpPeer>(AF_INET, port), 0, {}});
  }

  void send(int w) {
    Writer& writer = writers_[w];
    const std::string key = keyOf(w, writer.next % kSlots);
    writer.peer->send(key + "=" + std::to_string(writer.next) + std::string(padding_, '.'));
    writer.inFlight.push_back({key, writer.next});
    ++writer.next;
  }

  // Takes the next datagram for writer `w`: an acknowledgement counts, a set notice does not.
  bool collect(int w, std::chrono::milliseconds timeout = 2s) {
    Writer& writer = writers_[w];
    for (int i = 0; i < 1000; ++i) {
      const auto datagram = writer.peer->receive(timeout);
      if (!datagram) return false;
      if (!datagram->starts_with("INSERTED VALUE '")) continue;
      if (writer.inFlight.empty()) return false;
      const auto [key, value] = writer.inFlight.front();
      writer.inFlight.pop_front();
      EXPECT_EQ(*datagram,
                "INSERTED VALUE '" + std::to_string(value) + std::string(padding_, '.') + "'");
      acked_[key] = std::max(acked_[key], value);
      ++acknowledged_;
      return true;
    }
    return false;
  }

  // After a crash: every acknowledgement already on its way.
  void drain() {
    for (int w = 0; w < static_cast<int>(writers_.size()); ++w) {
      while (collect(w, 100ms)) {
      }
    }
  }

  int size() const { return static_cast<int>(writers_.size()); }
  int acknowledged() const { return acknowledged_; }
  const std::map<std::string, int>& acked() const { return acked_; }

  static std::string keyOf(int writer, int slot) {
    return "w" + std::to_string(writer) + "-" + std::to_string(slot);
  }

 private:
  struct Writer {
    std::unique_ptr<UdpPeer> peer;
    int next = 0;
    std::deque<std::pair<std::string, int>> inFlight;
  };
  std::vector<Writer> writers_;
  std::size_t padding_;
  std::map<std::string, int> acked_;
  int acknowledged_ = 0;
};

enum class Moment { justAfterStart, midBurst, duringCompaction };

TEST_F(JournalServer, EveryAcknowledgedInsertionSurvivesSigkill) {
  for (const Moment moment : {Moment::justAfterStart, Moment::midBurst, Moment::duringCompaction}) {
    SCOPED_TRACE(static_cast<int>(moment));
    std::filesystem::remove(journalPath());
    start(0);
    Writers writers(3, port_, moment == Moment::duringCompaction ? 3000 : 0);
    if (moment == Moment::justAfterStart) {
      for (int round = 0; round < 10; ++round) {
        for (int w = 0; w < writers.size(); ++w) writers.send(w);
        for (int w = 0; w < writers.size(); ++w) ASSERT_TRUE(writers.collect(w));
      }
      kill();
      start(3 * Writers::kSlots);
    } else if (moment == Moment::midBurst) {
      ASSERT_TRUE(server_->pause());  // the burst queues up: batches of many insertions
      for (int i = 0; i < 30; ++i) {
        for (int w = 0; w < writers.size(); ++w) writers.send(w);
      }
      server_->resume();
      for (int i = 0; i < 1000 && writers.acknowledged() < 40; ++i) writers.collect(i % 3, 200ms);
    } else {
      // Past 1 MiB of overwrites of 12 records: a compaction starts; the kill comes once its
      // file is seen.
      server_->closeStdout();  // long lines: only log.txt keeps them
      const std::string tmp = journalPath() + ".tmp";
      bool compacting = false;
      for (int round = 0; round < 1200 && !compacting; ++round) {
        for (int w = 0; w < writers.size(); ++w) writers.send(w);
        for (int w = 0; w < writers.size(); ++w) ASSERT_TRUE(writers.collect(w));
        compacting = std::filesystem::exists(tmp);
      }
      ASSERT_TRUE(compacting) << "no compaction was seen running";
    }
    kill();
    writers.drain();
    ASSERT_GT(writers.acknowledged(), 0);

    start(writers.acked().size());
    for (const auto& [key, value] : writers.acked()) {
      const auto reply = ask(key);
      ASSERT_TRUE(reply && reply->starts_with(key + "=")) << key;
      EXPECT_GE(std::stoi(reply->substr(key.size() + 1)), value) << key;
    }
    // Each writer's keys were first inserted in slot order.
    std::map<std::string, int> lastSlot;
    for (const auto& [key, value] : recordsIn(readFile(journalPath()))) {
      const auto dash = key.find('-');
      const std::string writer = key.substr(0, dash);
      const int slot = std::stoi(key.substr(dash + 1));
      if (lastSlot.contains(writer)) {
        EXPECT_EQ(slot, lastSlot[writer] + 1) << key;
      }
      lastSlot[writer] = slot;
    }
    server_.reset();
  }
}

// Overwrites past 1 MiB: the journal is replaced by one of the live records, while every request
// keeps getting its reply, and the records are the same after a restart.
TEST_F(JournalServer, CompactionKeepsTheLiveRecordsInOrderWhileServing) {
  start(0);
  server_->closeStdout();  // long lines: only log.txt keeps them
  UdpPeer client(AF_INET, port_);
  const std::string padding(3500, '.');
  std::uintmax_t size = 0;
  bool shrunk = false;
  int sent = 0;
  for (; sent < 2000 && !shrunk; ++sent) {
    const std::string value = std::to_string(sent) + padding;
    client.send("k" + std::to_string(sent % 5) + "=" + value);
    ASSERT_EQ(client.receive(), "INSERTED VALUE '" + value + "'") << sent;
    const auto now = std::filesystem::file_size(journalPath());
    shrunk = now < size;
    size = now;
  }
  ASSERT_TRUE(shrunk);
  EXPECT_NE(readFile(dir_.file("log.txt")).find("Compacted journal " + journalPath() + ": "),
            std::string::npos);
  const auto records = recordsIn(readFile(journalPath()));
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i].first, "k" + std::to_string(i));
  EXPECT_LT(std::filesystem::file_size(journalPath()), std::size_t{1} << 20);
  EXPECT_FALSE(std::filesystem::exists(journalPath() + ".tmp"));
  server_.reset();
  start(5);
  for (int last = sent - 5; last < sent; ++last) {  // the last value of each key
    const std::string key = "k" + std::to_string(last % 5);
    EXPECT_EQ(ask(key), key + "=" + std::to_string(last) + padding);
  }
}

}  // namespace
}  // namespace ledger::testing
