// The real server's bounds: the -b, -r and -k values it takes and refuses (a refusal exits 2
// before log.txt is touched); a store full under a small -b (the exact reply and log line, no
// notice, nothing journaled, overwrites that fit still stored, the same refusals after a
// restart); the default bound read from a memory cgroup of the test's own, and kept there by
// overwrites that grow values, which end in refusals, not a kill; log.txt rotating
// under load with every line in exactly one file; a start with -r keeping the last run's log; and
// a full file system under log.txt reported once on the console.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_process.h"
#include "common/test_needs.h"

namespace ledger::testing {
namespace {

std::vector<std::string> serverArgs(int port, std::vector<std::string> more) {
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(BoundOptions, BadValuesExitTwoBeforeTheLogIsTouched) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-b", "12Q"}, "invalid value '12Q' for -b"},
      {{"-r", ""}, "invalid value '' for -r"},
      {{"-b", "-1"}, "invalid value '-1' for -b"},
      {{"-b", "1.5G"}, "invalid value '1.5G' for -b"},
      {{"-b", "16777216T"}, "invalid value '16777216T' for -b"},
      {{"-r", "10k"}, "invalid value '10k' for -r"},
      {{"-r", "18446744073709551616"}, "invalid value '18446744073709551616' for -r"},
      {{"-k", "0"}, "invalid value '0' for -k"},
      {{"-k", "1000"}, "invalid value '1000' for -k"},
      {{"-k", "two"}, "invalid value 'two' for -k"},
      // The last occurrence is the one checked.
      {{"-b", "1G", "-b", "x"}, "invalid value 'x' for -b"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerProcess server(dir, serverArgs(0, c.args));
    EXPECT_EQ(server.waitExit(), 2) << c.error;
    const std::string err = server.drainStderr(500ms);
    EXPECT_TRUE(err.starts_with("tessaline_ledger: " + c.error + ": want ")) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("log.txt"))) << c.error;
  }
}

// A bound below what the empty store and one record of the longest request need would start a
// server that refuses every insertion: refused like any bad value, the smallest named in both
// forms -b takes, and the line is exactly this one (a change of the figure is a change of the
// documentation too). The smallest itself starts a server that stores the longest record.
TEST(BoundOptions, ABoundTooSmallForOneRecordExitsTwoNamingTheSmallest) {
  const std::string want =
      "' for -b: want at least 725008 bytes (709K), room for the empty store and one record of "
      "the longest request, or 0 for none\n";
  for (const std::string value : {"512K", "708K", "725007"}) {
    TempDir dir;
    ServerProcess server(dir, serverArgs(0, {"-b", value}));
    EXPECT_EQ(server.waitExit(), 2) << value;
    EXPECT_EQ(server.drainStderr(500ms), "tessaline_ledger: invalid value '" + value + want);
    EXPECT_EQ(server.drainStdout(5ms), "") << value;
    EXPECT_FALSE(std::filesystem::exists(dir.file("log.txt"))) << value;
  }
  for (const std::string value : {"725008", "709K"}) {
    TempDir dir;
    const int port = freeUdpPort(AF_INET);
    ServerProcess server(dir, serverArgs(port, {"-b", value}));
    EXPECT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port))
        << value;
    UdpPeer peer(AF_INET, port);
    const std::string longest = "k=" + std::string(4096 - 2, 'v');
    peer.send(longest);
    const auto reply = peer.receive();
    ASSERT_TRUE(reply) << value;
    EXPECT_EQ(*reply, "INSERTED VALUE '" + std::string(4096 - 2, 'v') + "'") << value;
  }
}

TEST(BoundOptions, GoodValuesStartTheServer) {
  const std::vector<std::string> cases[] = {
      {"-b", "0"},
      {"-b", "1G"},
      {"-b", "18446744073709551615"},
      {"-r", "0"},
      {"-r", "64K", "-k", "1"},
      {"-k", "999"},
      {"-b", "x", "-b", "4M"},
      {"-b", ""},
      {"-r", "1T", "-k", "004"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    const int port = freeUdpPort(AF_INET);
    ServerProcess server(dir, serverArgs(port, args));
    EXPECT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port))
        << args[1];
    UdpPeer peer(AF_INET, port);
    peer.send("k=v");
    EXPECT_EQ(peer.receive(), "INSERTED VALUE 'v'") << args[1];
  }
}

// -b 1M leaves room for about a hundred records of 3,000 bytes beside the table the store
// starts with.
class StoreFull : public ::testing::Test {
 protected:
  std::string journalPath() const { return dir_.file("records.journal"); }
  void start(const std::string& restored) {
    port_ = freeUdpPort(AF_INET);
    server_ =
        std::make_unique<ServerProcess>(dir_, serverArgs(port_, {"-b", "1M", "-j", journalPath()}));
    ASSERT_EQ(server_->nextLine(), restored);
    ASSERT_EQ(server_->nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port_));
  }
  // Each request logs 3 KB or more: the console is read as it goes, so that it never fills.
  std::optional<std::string> ask(UdpPeer& peer, const std::string& request) {
    peer.send(request);
    auto reply = peer.receive();
    server_->drainStdout(5ms);
    return reply;
  }
  static std::string key(int i) { return "key" + std::to_string(i); }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(StoreFull, NewKeysAreRefusedAndNothingOfThemIsStoredJournaledOrBroadcast) {
  start("Created journal " + journalPath());
  UdpPeer inserter(AF_INET, port_);
  UdpPeer listener(AF_INET, port_);
  ASSERT_TRUE(ask(listener, "version"));
  const std::string value(3000, 'v');
  int stored = 0;
  std::optional<std::string> reply;
  for (; stored < 1000; ++stored) {
    reply = ask(inserter, key(stored) + "=" + value);
    ASSERT_TRUE(reply) << stored;
    if (!reply->starts_with("INSERTED VALUE")) break;
    ASSERT_EQ(listener.receive(), "127.0.0.1 set value for " + key(stored));
  }
  ASSERT_GT(stored, 50);
  ASSERT_LT(stored, 400);
  const std::string refused = key(stored);
  EXPECT_EQ(reply, "ERROR: Store full, '" + refused + "' not inserted.");
  const auto journalSize = std::filesystem::file_size(journalPath());
  // A key as the request gave it, control bytes and all, in the reply; escaped in the log.
  const std::string odd = std::string("odd\x01\x7f'\xff", 7);
  EXPECT_EQ(ask(inserter, odd + "=" + value), "ERROR: Store full, '" + odd + "' not inserted.");
  EXPECT_EQ(std::filesystem::file_size(journalPath()), journalSize);
  EXPECT_EQ(ask(inserter, refused), "ERROR: Query '" + refused + "' not found.");
  // A value that outgrows its record's room is refused too, and the old one stays.
  EXPECT_EQ(ask(inserter, key(0) + "=" + value + std::string(200, 'x')),
            "ERROR: Store full, '" + key(0) + "' not inserted.");
  EXPECT_EQ(ask(inserter, key(0)), key(0) + "=" + value);
  // An overwrite that fits is stored, journaled and told: the listener's next datagram is its
  // notice, so none went out for the refusals before it.
  const std::string other(3000, 'w');
  EXPECT_EQ(ask(inserter, key(1) + "=" + other), "INSERTED VALUE '" + other + "'");
  EXPECT_EQ(listener.receive(), "127.0.0.1 set value for " + key(1));
  EXPECT_GT(std::filesystem::file_size(journalPath()), journalSize);
  // Retrievals and the other forms go on.
  EXPECT_EQ(ask(inserter, "version"), "Quorbell's Tessaline_Ledger Version 1.4");

  const std::string log = readFile(dir_.file("log.txt"));
  const std::string from = inserter.addressText();
  EXPECT_NE(log.find("Received message from " + from + ": " + refused + "=" + value +
                     "\nResponse sent to " + from + ": ERROR: Store full, '" + refused +
                     "' not inserted.\n"),
            std::string::npos);
  EXPECT_NE(log.find("Response sent to " + from +
                     ": ERROR: Store full, 'odd\\x01\\x7f'\xff' not inserted.\n"),
            std::string::npos);

  // The restart keeps every acknowledged record, and refuses the same keys.
  ::kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(server_->waitExit());
  start("Restored " + std::to_string(stored) + " records from " + journalPath());
  UdpPeer again(AF_INET, port_);
  for (int i = 0; i < stored; ++i) {
    ASSERT_EQ(ask(again, key(i)), key(i) + "=" + (i == 1 ? other : value)) << i;
  }
  EXPECT_EQ(ask(again, refused + "=" + value),
            "ERROR: Store full, '" + refused + "' not inserted.");
  EXPECT_EQ(ask(again, key(2) + "=" + other), "INSERTED VALUE '" + other + "'");
}

// The test's own directory under a tmpfs of `size` in a mount namespace of the child's own.
struct SmallDisk {
  std::string dir;
  std::string options;
  bool operator()() const {
    return !enterPrivateMountNamespace() &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
};

// Why this process may not make a mount namespace with a tmpfs in it (not root, a container
// that forbids it, a chroot), or nothing when it may: tried in a child, which keeps the
// namespace to itself.
SkipReason lacksTmpfs(const std::string& dir) {
  return checkedInChild([&]() -> SkipReason {
    if (auto reason = enterPrivateMountNamespace()) return reason;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("no tmpfs: mount: ") + std::strerror(errno);
    }
    return std::nullopt;
  });
}

TEST(LogFull, AFailedWriteIsReportedOnceAndAgainAfterAWriteSucceeded) {
  TempDir dir;
  if (const auto reason = lacksTmpfs(dir.path().string())) GTEST_SKIP() << *reason;
  const int port = freeUdpPort(AF_INET);
  ServerProcess server(dir, serverArgs(port, {}), SmallDisk{dir.path().string(), "size=256k"});
  ASSERT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
  // log.txt as the server sees it, inside its mount namespace.
  const std::string log =
      "/proc/" + std::to_string(server.pid()) + "/root" + dir.path().string() + "/log.txt";
  UdpPeer peer(AF_INET, port);
  std::string console;
  const std::string query(1000, 'q');
  const auto flood = [&] {
    // About 2 KB of lines a request: 300 of them fill 256 KB twice over.
    for (int i = 0; i < 300; ++i) {
      peer.send(query);
      ASSERT_EQ(peer.receive(), "ERROR: Query '" + query + "' not found.") << i;
      console += server.drainStdout(5ms);
    }
  };
  const std::string report = "Failed to write log.txt: write: No space left on device\n";
  flood();
  EXPECT_EQ(countOf(console, report), 1u);
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);  // room again: the next write succeeds
  flood();
  console += server.drainStdout(100ms);
  EXPECT_EQ(countOf(console, report), 2u);
  // The report is the console's alone, and the file holds what fitted after the room was made.
  EXPECT_EQ(countOf(readFile(log), "Failed to write"), 0u);
  EXPECT_GT(readFile(log).size(), 200'000u);
}

// Rotation under load: four clients with a request each in flight, so that batches hold several
// requests; the files, oldest first, are the end of the console at a line, none past the size.
TEST(LogRotation, UnderLoadEveryLineIsInExactlyOneFile) {
  for (const std::size_t keep : {3, 999}) {
    TempDir dir;
    const int port = freeUdpPort(AF_INET);
    constexpr std::size_t kSize = 16 * 1024;
    ServerProcess server(dir, serverArgs(port, {"-r", "16K", "-k", std::to_string(keep)}));
    ASSERT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
    std::string console = "UDP Server listening on 127.0.0.1:" + std::to_string(port) + "\n";
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int p = 0; p < 4; ++p) peers.push_back(std::make_unique<UdpPeer>(AF_INET, port));
    for (int round = 0; round < 500; ++round) {
      for (auto& p : peers)
        p->send("key" + std::to_string(round % 7) + "=" + std::string(20 + round % 50, 'v'));
      for (auto& p : peers) ASSERT_TRUE(p->receive()) << round;
      // Set notices are not read: the peers' receive buffers hold the replies that matter.
      console += server.drainStdout(5ms);
    }
    console += server.drainStdout(200ms);
    std::string files;
    std::size_t generations = 0;
    for (std::size_t n = keep; n >= 1; --n) {
      const std::string path = dir.file("log.txt." + std::to_string(n));
      if (!std::filesystem::exists(path)) continue;
      ++generations;
      const std::string generation = readFile(path);
      EXPECT_LE(generation.size(), kSize) << n;
      EXPECT_EQ(generation.back(), '\n') << n;
      files += generation;
    }
    files += readFile(dir.file("log.txt"));
    EXPECT_LE(readFile(dir.file("log.txt")).size(), kSize);
    EXPECT_LE(files.size(), (keep + 1) * kSize);
    EXPECT_LE(generations, keep);
    EXPECT_FALSE(std::filesystem::exists(dir.file("log.txt." + std::to_string(keep + 1))));
    ASSERT_LE(files.size(), console.size());
    EXPECT_TRUE(console.ends_with(files)) << keep;
    if (keep == 999) {
      EXPECT_EQ(files, console);  // nothing rotated out
      EXPECT_GT(generations, 5u);
    } else {
      EXPECT_EQ(generations, keep);
      EXPECT_EQ(console[console.size() - files.size() - 1], '\n');
    }
  }
}

TEST(LogRotation, AStartWithRotationKeepsTheLastRunsLog) {
  TempDir dir;
  writeFile(dir.file("log.txt"), "last run\n");
  writeFile(dir.file("log.txt.1"), "run before\n");
  const int port = freeUdpPort(AF_INET);
  {
    ServerProcess server(dir, serverArgs(port, {"-r", "1M"}));
    const std::string listening = "UDP Server listening on 127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(server.nextLine(), listening);
    // The console is written first: the file may take the line a moment later.
    std::string log;
    for (int i = 0; i < 500 && (log = readFile(dir.file("log.txt"))) != listening + "\n"; ++i) {
      ::usleep(10'000);
    }
    EXPECT_EQ(log, listening + "\n");
  }
  EXPECT_EQ(readFile(dir.file("log.txt.1")), "last run\n");
  EXPECT_EQ(readFile(dir.file("log.txt.2")), "run before\n");
  // Without -r a start empties log.txt and leaves the generations alone.
  ServerProcess plain(dir, serverArgs(port, {}));
  ASSERT_TRUE(plain.nextLine());
  EXPECT_EQ(readFile(dir.file("log.txt.1")), "last run\n");
}

// A memory cgroup of the test's own, below the test's group, with a limit; removed when the
// test is done (after the processes in it are gone). Version 2 where the test's group may have
// a child with the memory controller, else version 1.
class MemoryCgroup {
 public:
  // The group made, or nullopt with the reason in `why`.
  static std::unique_ptr<MemoryCgroup> make(std::uint64_t limit, std::string& why);
  ~MemoryCgroup() { ::rmdir(dir_.c_str()); }
  // Moves the calling process into the group: for the child, after fork.
  bool enter() const {
    const int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "0", 1) == 1;  // "0": the writing process
    ::close(fd);
    return written;
  }
  const std::string& dir() const { return dir_; }

 private:
  MemoryCgroup(std::string dir) : dir_(std::move(dir)), procs_(dir_ + "/cgroup.procs") {}
  std::string dir_;
  std::string procs_;
};

std::unique_ptr<MemoryCgroup> MemoryCgroup::make(std::uint64_t limit, std::string& why) {
  const std::string self = readFile("/proc/self/cgroup");
  const std::string name = "/ledger-test-" + std::to_string(::getpid());
  const struct {
    std::string prefix;  // of the line in /proc/self/cgroup
    std::string mount;
    std::string limitFile;
  } versions[] = {
      {"0::", "/sys/fs/cgroup", "memory.max"},
      {":memory:", "/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
  };
  for (const auto& v : versions) {
    const auto at = self.find(v.prefix);
    if (at == std::string::npos || (v.prefix == "0::" && at != 0 && self[at - 1] != '\n')) continue;
    const auto end = self.find('\n', at);
    std::string group = self.substr(at + v.prefix.size(), end - at - v.prefix.size());
    if (group == "/") group.clear();
    const std::string dir = v.mount + group + name;
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    std::unique_ptr<MemoryCgroup> made(new MemoryCgroup(dir));
    std::ofstream(dir + "/" + v.limitFile) << limit;
    if (readFile(dir + "/" + v.limitFile) == std::to_string(limit) + "\n") return made;
  }
  why =
      "no memory cgroup can be made below this process's own (needs root and a memory "
      "controller the process's group may delegate)";
  return nullptr;
}

// A memory figure of the process from /proc/PID/status ("VmRSS:" now, "VmHWM:" its peak), in
// bytes, or 0 when it cannot be read.
std::uint64_t residentBytes(pid_t pid, std::string_view field) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field);
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size())) * 1024;
}

// The flood of the issue in a 64 MiB group and the default bound: the store refuses before the
// group's limit is reached (from the physical memory of the machine it would not, and the
// kernel would kill the server), resident memory stays within the bound, and the earlier
// records are still served.
TEST(DefaultStoreBound, IsReadFromTheMemoryCgroup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory would pass the cgroup's limit";
#endif
  constexpr std::uint64_t kLimit = 64ull << 20;
  std::string why;
  const auto cgroup = MemoryCgroup::make(kLimit, why);
  if (!cgroup) GTEST_SKIP() << why;
  TempDir dir;
  const int port = freeUdpPort(AF_INET);
  {
    ServerProcess server(dir, serverArgs(port, {}), [&] { return cgroup->enter(); });
    ASSERT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
    UdpPeer peer(AF_INET, port);
    const std::string value(4000, 'v');
    const auto key = [](int i) {
      std::string k = "flood-" + std::to_string(i);
      return k + std::string(16 - k.size(), '.');
    };
    int stored = 0;
    std::optional<std::string> reply;
    for (; stored < 40000; ++stored) {
      peer.send(key(stored) + "=" + value);
      reply = peer.receive();
      if (stored % 8 == 0) server.drainStdout(2ms);
      if (!reply || !reply->starts_with("INSERTED")) break;
    }
    ASSERT_TRUE(reply) << "no reply after " << stored
                       << " insertions: " << server.waitExit(0ms).value_or(-1);
    EXPECT_EQ(reply, "ERROR: Store full, '" + key(stored) + "' not inserted.");
    // Three quarters of 64 MiB at 4,032 bytes a record, less the table's 0.7 MiB.
    EXPECT_GT(stored, 11000);
    EXPECT_LT(stored, 12500);
    const std::uint64_t rssBytes = residentBytes(server.pid(), "VmRSS:");
    ASSERT_NE(rssBytes, 0u);
    EXPECT_LE(rssBytes, kLimit / 4 * 3 * 11 / 10 + (16ull << 20));
    for (const int i : {0, stored / 2, stored - 1}) {
      peer.send(key(i));
      EXPECT_EQ(peer.receive(), key(i) + "=" + value) << i;
      server.drainStdout(5ms);
    }
    EXPECT_TRUE(server.running());
  }
}

// The overwrites that got a server killed for memory with its bound kept, in a 64 MiB group with
// the default bound: a fill to three quarters of the bound, then rounds that grow values 16 bytes
// at a time, each round every other record of the round before, so that the block a value leaves
// lies between records that stay and the next, longer value never fits where it was. Those blocks
// stay the store's and are counted: the store refuses before the group's limit is reached, the
// server lives and serves the records it took, and its peak resident memory stays under the limit.
TEST(DefaultStoreBound, OverwritesThatGrowValuesEndInRefusalsNotAKill) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory would pass the cgroup's limit";
#endif
  constexpr std::uint64_t kLimit = 64ull << 20;
  constexpr int kRecords = 18000;  // of 2,032 heap bytes: 37 MiB, the bound being 48
  std::string why;
  const auto cgroup = MemoryCgroup::make(kLimit, why);
  if (!cgroup) GTEST_SKIP() << why;
  TempDir dir;
  const int port = freeUdpPort(AF_INET);
  ServerProcess server(dir, serverArgs(port, {}), [&] { return cgroup->enter(); });
  ASSERT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
  UdpPeer peer(AF_INET, port);
  const auto key = [](int i) {
    std::string k = "grow-" + std::to_string(i);
    return k + std::string(16 - k.size(), '.');
  };
  int requests = 0;
  const auto ask = [&](const std::string& request) {
    peer.send(request);
    auto reply = peer.receive();
    if (++requests % 8 == 0) server.drainStdout(2ms);
    return reply;
  };
  const std::string first(2000, 'v');
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(ask(key(i) + "=" + first), "INSERTED VALUE '" + first + "'") << i;
  }
  std::optional<std::string> reply;
  std::string refused;
  int growths = 0;
  for (int round = 1, stride = 2; stride <= kRecords && refused.empty(); ++round, stride *= 2) {
    const std::string value(first.size() + 16 * static_cast<std::size_t>(round), 'w');
    for (int i = 0; i < kRecords; i += stride) {
      reply = ask(key(i) + "=" + value);
      ASSERT_TRUE(reply) << "no reply after " << growths << " overwrites that grow, exit status "
                         << server.waitExit(0ms).value_or(-1);
      if (!reply->starts_with("INSERTED")) {
        refused = key(i);
        break;
      }
      ++growths;
    }
  }
  ASSERT_FALSE(refused.empty()) << growths;
  EXPECT_EQ(reply, "ERROR: Store full, '" + refused + "' not inserted.");
  // The fill's 37 MiB leave the bound room for a few thousand longer values, not all nine
  // thousand of the first round.
  EXPECT_GT(growths, 3000);
  EXPECT_LT(growths, 9000);
  EXPECT_EQ(ask(refused + "=" + first), "INSERTED VALUE '" + first + "'");  // fits where it is
  EXPECT_EQ(ask(key(1)), key(1) + "=" + first);
  EXPECT_EQ(ask(key(0)).value_or("").substr(0, key(0).size() + 2), key(0) + "=w");
  EXPECT_TRUE(server.running());
  const std::uint64_t peak = residentBytes(server.pid(), "VmHWM:");
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kLimit);
}

}  // namespace
}  // namespace ledger::testing
