// The real tes_lg_journal beside the real server: check leaves every file as it was (bytes,
// times), also while a server appends to it; refusals in the server's words; dump of the odd
// bytes a server stored; salvage into a journal a server then serves; usage errors; "--help" and
// "--version".
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/journal_builder.h"
#include "common/server_process.h"
#include "journal/journal_format.h"

namespace ledger::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using test_common::claimingLengthsJournal;
using test_common::framedJournalOf;
using test_common::lyingCountsJournal;
using test_common::v1JournalOf;

struct ToolRun {
  int status = -1;  // the exit status, 128 + the signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};

// Limits the address space of the calling process (a child about to run a program) to `bytes`.
bool limitAddressSpace(std::size_t bytes) {
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs the tool with `args` in `dir`, its output into files there; at most 20 s. With
// `addressSpace`, limited to that many bytes of it.
ToolRun runTool(const TempDir& dir, const std::vector<std::string>& args,
                std::size_t addressSpace = 0) {
  std::vector<std::string> argvStrings{TES_LG_JOURNAL_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = dir.file("tool.out");
  const std::string errPath = dir.file("tool.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    if (addressSpace > 0 && !limitAddressSpace(addressSpace)) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ToolRun run;
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    ::usleep(10'000);
  }
  if (run.status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

constexpr journal::Salt kSalt = 0x5a17ed5a17ed5a17ULL;  // of the version 2 journals made here

// What a snapshot of live records whose entries take `entryBytes` would take.
std::size_t liveSize(std::size_t records, std::size_t entryBytes) {
  const std::size_t frames = (records + journal::kMaxFrameEntries - 1) / journal::kMaxFrameEntries;
  return journal::kHeaderSize + frames * journal::kFrameHeaderSize + entryBytes;
}

Pairs entriesIn(const std::string& bytes) {
  Pairs entries;
  journal::walk(bytes, journal::OnBadFrame::stop,
                [&](const journal::Entry& e) { entries.emplace_back(e.key, e.value); });
  return entries;
}

// What a file is, as far as a reader could have changed it: its bytes and its times.
struct Snapshot {
  std::string bytes;
  timespec accessed{};
  timespec modified{};
  timespec changed{};
};

// The bytes, read without touching the access time (the file is ours), then the times.
Snapshot snapshotOf(const std::string& path) {
  Snapshot snapshot;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  EXPECT_GE(fd, 0) << path;
  char chunk[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    snapshot.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0) << path;
  ::close(fd);
  snapshot.accessed = info.st_atim;
  snapshot.modified = info.st_mtim;
  snapshot.changed = info.st_ctim;
  return snapshot;
}

void expectUntouched(const Snapshot& before, const std::string& path, const std::string& name) {
  const Snapshot after = snapshotOf(path);
  EXPECT_EQ(after.bytes, before.bytes) << name;
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  EXPECT_TRUE(same(after.modified, before.modified)) << name << ": modification time";
  EXPECT_TRUE(same(after.changed, before.changed)) << name << ": status change time";
  EXPECT_TRUE(same(after.accessed, before.accessed)) << name << ": access time";
}

std::string report(std::size_t records, std::size_t entries, std::size_t live, std::size_t file,
                   const std::string& state) {
  return "records: " + std::to_string(records) + "\nentries: " + std::to_string(entries) +
         "\nlive bytes: " + std::to_string(live) + "\nfile bytes: " + std::to_string(file) +
         "\nstate: " + state + "\n";
}

constexpr std::string_view kUsage =
    "usage: tes_lg_journal check PATH\n"
    "       tes_lg_journal dump PATH\n"
    "       tes_lg_journal salvage PATH OUT\n";

TEST(JournalTool, UsageErrorsExitTwo) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"bogus"},
                                                       {"check"},
                                                       {"check", "a", "b"},
                                                       {"dump"},
                                                       {"dump", "a", "b"},
                                                       {"salvage", "a"},
                                                       {"salvage", "a", "b", "c"},
                                                       {"Check", "a"},
                                                       {"-h"}};
  for (const auto& args : cases) {
    const ToolRun run = runTool(dir, args);
    const std::string name = args.empty() ? "(none)" : args[0] + " +" + std::to_string(args.size());
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_EQ(run.err, kUsage) << name;
    EXPECT_EQ(run.out, "") << name;
  }
}

// "--help" and "--version" wherever they stand: printed on stdout with status 0, and no command
// runs, so salvage makes no OUT (and no file named "--help").
TEST(JournalTool, HelpAndVersionPrintAndRunNoCommand) {
  const std::string version = "Quorbell's Tessaline_Ledger Version 1.4\n";
  const std::vector<std::vector<std::string>> helps = {{"--help"},
                                                       {"-help"},
                                                       {"check", "--help"},
                                                       {"salvage", "j", "--help"},
                                                       {"salvage", "j", "out", "-help"}};
  const std::vector<std::vector<std::string>> versions = {{"--version"},
                                                          {"-version"},
                                                          {"dump", "j", "--version"},
                                                          {"salvage", "j", "--version"},
                                                          {"-version", "--help"}};
  for (const auto* cases : {&helps, &versions}) {
    for (const auto& args : *cases) {
      TempDir dir;
      writeFile(dir.file("j"), framedJournalOf(kSalt, {{{"a", "1"}}}));
      const ToolRun run = runTool(dir, args);
      std::string name;
      for (const auto& a : args) name += "[" + a + "]";
      EXPECT_EQ(run.status, 0) << name;
      EXPECT_EQ(run.err, "") << name;
      if (cases == &versions) {
        EXPECT_EQ(run.out, version) << name;
      } else {
        EXPECT_TRUE(
            run.out.starts_with(std::string(kUsage) + "       tes_lg_journal --help | --version\n"))
            << name << run.out;
        for (const char* command : {"\n  check PATH ", "\n  dump PATH ", "\n  salvage PATH OUT "}) {
          EXPECT_NE(run.out.find(command), std::string::npos) << name << command;
        }
      }
      std::vector<std::string> files;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(entry.path().filename());
      }
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, (std::vector<std::string>{"j", "tool.err", "tool.out"})) << name;
    }
  }
}

TEST(JournalTool, CheckReportsAndLeavesTheFileAsItWas) {
  TempDir dir;
  std::vector<std::size_t> at;
  const std::string whole = v1JournalOf({{"a", "1"}, {"b", "22"}, {"b", "3"}}, &at);
  std::string flipped = whole;
  flipped[at[1] + 9] ^= 0x01;
  const std::string path = dir.file("records.journal");
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string out;
    std::string err;
  };
  std::vector<std::size_t> frameAt;
  const std::string framed =
      framedJournalOf(kSalt, {{{"a", "1"}}, {{"b", "22"}}, {{"b", "3"}}}, &frameAt);
  std::string framedFlipped = framed;
  framedFlipped[frameAt[1] + journal::kFrameHeaderSize + 5] ^= 0x01;
  std::vector<Case> cases = {
      {"whole", whole, 0, report(2, 3, liveSize(2, 6 + 6), whole.size(), "whole"), ""},
      {"damaged", flipped, 1,
       report(1, 1, liveSize(1, 6), whole.size(), "damaged at offset " + std::to_string(at[1])),
       ""},
      {"not a journal", "key=value\n", 1, "",
       "Journal " + path + ": not a journal (bad header at offset 0)\n"},
      {"version 2 whole", framed, 0, report(2, 3, liveSize(2, 6 + 6), framed.size(), "whole"), ""},
      {"version 2 damaged", framedFlipped, 1,
       report(1, 1, liveSize(1, 6), framed.size(),
              "damaged at offset " + std::to_string(frameAt[1])),
       ""},
      {"version 2 torn", framed.substr(0, frameAt[3] - 1), 0,
       report(2, 2, liveSize(2, 6 + 7), frameAt[3] - 1,
              "torn tail of " + std::to_string(frameAt[3] - 1 - frameAt[2]) + " bytes at offset " +
                  std::to_string(frameAt[2])),
       ""},
  };
  // Its second half overwritten: far more than a crash tears of one batch.
  std::vector<std::size_t> bigAt;
  std::vector<Pairs> batches;
  for (int i = 0; i < 6000; ++i)
    batches.push_back({{"k" + std::to_string(10000 + i), std::string(100, 'v')}});
  const std::string big = framedJournalOf(kSalt, batches, &bigAt);
  const std::string halfNoise =
      big.substr(0, bigAt[3000]) + test_common::noiseBytes(big.size() - bigAt[3000]);
  ASSERT_GT(halfNoise.size() - bigAt[3000], journal::kMaxTornBatch);
  cases.push_back({"second half overwritten", halfNoise, 1,
                   report(3000, 3000, liveSize(3000, 3000 * (4 + 6 + 100)), halfNoise.size(),
                          "damaged at offset " + std::to_string(bigAt[3000])),
                   ""});
  for (const std::size_t cut : {1, 5, 8, 9}) {
    cases.push_back({"cut at " + std::to_string(cut), whole.substr(0, at[2] + cut), 0,
                     report(2, 2, liveSize(2, 6 + 7), at[2] + cut,
                            "torn tail of " + std::to_string(cut) + " bytes at offset " +
                                std::to_string(at[2])),
                     ""});
  }
  for (const auto& c : cases) {
    writeFile(path, c.bytes);
    const Snapshot before = snapshotOf(path);
    const ToolRun run = runTool(dir, {"check", path});
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    expectUntouched(before, path, c.name);
  }
  const ToolRun missing = runTool(dir, {"check", dir.file("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Failed to open journal " + dir.file("none") + ": No such file or directory\n");
}

// The tool refuses what the server refuses, in the very line the server logs.
TEST(JournalTool, RefusesInTheServersWords) {
  TempDir dir;
  const std::string path = dir.file("records.journal");
  std::vector<std::size_t> at;
  std::string damaged = v1JournalOf({{"a", "1"}, {"b", "2"}, {"c", "3"}}, &at);
  damaged[at[1] + 8] ^= 0x01;
  std::string otherVersion = v1JournalOf({});
  otherVersion[8] = 3;  // a version this reader does not know
  for (const std::string& bytes : {std::string("key=value\n"), otherVersion, damaged}) {
    writeFile(path, bytes);
    ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", "-j", path});
    ASSERT_EQ(server.waitExit(), 1);
    const auto refusal = server.nextLine(500ms);
    ASSERT_TRUE(refusal);
    const ToolRun dump = runTool(dir, {"dump", path});
    EXPECT_EQ(dump.status, 1) << *refusal;
    EXPECT_TRUE(dump.err.starts_with(*refusal)) << dump.err;
    if (bytes != damaged) {
      EXPECT_EQ(runTool(dir, {"check", path}).err, *refusal + "\n");
      EXPECT_EQ(runTool(dir, {"salvage", path, dir.file("out")}).err, *refusal + "\n");
      EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
  }
}

// Journals crafted to cost what their frame headers claim (counts with no bytes behind them,
// lengths that claim the rest of the file at every salt), up to 64 MiB: the tool's check and the
// server's start, each with at most 256 MiB of address space, refuse them as damage at the first
// frame instead of running out of memory.
TEST(JournalTool, CraftedFrameHeadersCostNoMoreThanTheFileHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit in a limited address space";
#endif
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"counts, 8 MiB", lyingCountsJournal(kSalt, std::size_t{8} << 20)},
      {"counts, 64 MiB", lyingCountsJournal(kSalt, std::size_t{64} << 20)},
      {"lengths, 2 MiB", claimingLengthsJournal(kSalt, std::size_t{2} << 20)},
  };
  constexpr std::size_t kAddressSpace = std::size_t{256} << 20;
  const std::string offset = std::to_string(journal::kHeaderSize);
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("records.journal");
    writeFile(path, c.bytes);
    const ToolRun check = runTool(dir, {"check", path}, kAddressSpace);
    EXPECT_EQ(check.status, 1) << c.name << ": " << check.err;
    EXPECT_EQ(check.out,
              report(0, 0, liveSize(0, 0), c.bytes.size(), "damaged at offset " + offset))
        << c.name;
    ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", "-j", path},
                         [] { return limitAddressSpace(kAddressSpace); });
    EXPECT_EQ(server.waitExit(10s), 1) << c.name;
    EXPECT_EQ(server.nextLine(500ms), "Journal " + path + ": damaged batch at offset " + offset)
        << c.name;
  }
}

class ToolAndServer : public ::testing::Test {
 protected:
  std::string journalPath() const { return dir_.file("records.journal"); }

  void start(const std::string& journal, std::size_t records) {
    port_ = freeUdpPort(AF_INET);
    server_ = std::make_unique<ServerProcess>(
        dir_,
        std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(port_), "-j", journal});
    // A journal the start creates is logged as created, an existing one as restored.
    ASSERT_EQ(server_->nextLine(),
              records == 0 ? "Created journal " + journal
                           : "Restored " + std::to_string(records) + " records from " + journal);
    ASSERT_EQ(server_->nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port_));
    server_->closeStdout();  // log.txt keeps the lines; a full pipe must not stop the server
  }

  std::optional<std::string> ask(const std::string& request) {
    return askOnce(AF_INET, port_, request);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Bursts of insertions in flight while check runs on the locked, growing journal: every check
// reads it, and the journal ends holding every insertion in order, nothing cut or added.
TEST_F(ToolAndServer, CheckReadsWhileTheServerAppends) {
  start(journalPath(), 0);
  UdpPeer client(AF_INET, port_);
  const std::string padding(200, '.');
  Pairs sent;
  std::size_t lastEntries = 0;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 25; ++i) {
      const std::string key = "k" + std::to_string(sent.size() % 40);
      const std::string value = std::to_string(sent.size()) + padding;
      client.send(key + "=" + value);
      sent.emplace_back(key, value);
    }
    const ToolRun run = runTool(dir_, {"check", journalPath()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto entries = run.out.find("entries: ");
    ASSERT_NE(entries, std::string::npos) << run.out;
    const std::size_t seen = std::stoul(run.out.substr(entries + 9));
    EXPECT_GE(seen, lastEntries);
    EXPECT_LE(seen, sent.size());
    lastEntries = seen;
    EXPECT_TRUE(run.out.find("state: whole\n") != std::string::npos ||
                run.out.find("state: torn tail of ") != std::string::npos)
        << run.out;
    for (int i = 0; i < 25; ++i) {
      const auto reply = client.receive();
      ASSERT_TRUE(reply && reply->starts_with("INSERTED VALUE ")) << burst;
    }
  }
  EXPECT_EQ(ask("k0"), "k0=480" + padding);
  server_.reset();
  EXPECT_EQ(entriesIn(readFile(journalPath())), sent);
  std::map<std::string, std::string> last(sent.begin(), sent.end());
  for (const auto& [key, value] : sent) last[key] = value;
  std::size_t entryBytes = 0;
  for (const auto& [key, value] : last) entryBytes += journal::entrySize(key, value);
  EXPECT_EQ(runTool(dir_, {"check", journalPath()}).out,
            report(last.size(), sent.size(), liveSize(last.size(), entryBytes),
                   readFile(journalPath()).size(), "whole"));
}

// What a server stored, dumped: every byte a line could not hold is escaped, nothing else.
TEST_F(ToolAndServer, DumpEscapesWhatTheServerStored) {
  start(journalPath(), 0);
  const std::string nul("n\0l", 3);
  for (const std::string& request :
       {std::string("lf=a\nb"), nul + "=" + nul, std::string("cr=\r"), std::string("del=\x7f"),
        std::string("ff=\xff\xfe"), std::string("eq=a=b=c"), std::string("=empty key"),
        std::string("empty value="), std::string("back\\slash=\\x41"), std::string("lf=\t")}) {
    EXPECT_TRUE(ask(request).value_or("").starts_with("INSERTED VALUE '")) << request;
  }
  server_.reset();
  const Snapshot before = snapshotOf(journalPath());
  const ToolRun run = runTool(dir_, {"dump", journalPath()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "lf=\\x09\n"
            "n\\x00l=n\\x00l\n"
            "cr=\\x0d\n"
            "del=\\x7f\n"
            "ff=\xff\xfe\n"
            "eq=a=b=c\n"
            "=empty key\n"
            "empty value=\n"
            "back\\\\slash=\\\\x41\n");
  expectUntouched(before, journalPath(), "dump");
}

TEST_F(ToolAndServer, DumpOfATornOrDamagedJournalSaysWhatItLeftOut) {
  std::vector<std::size_t> at;
  const std::string whole = v1JournalOf({{"a", "1"}, {"b", "2"}, {"c", "3"}}, &at);
  writeFile(journalPath(), whole.substr(0, at[2] + 4));
  ToolRun run = runTool(dir_, {"dump", journalPath()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "a=1\nb=2\n");
  EXPECT_EQ(run.err, "Journal " + journalPath() + ": torn tail of 4 bytes at offset " +
                         std::to_string(at[2]) + " left out (an incomplete last entry)\n");
  std::string damaged = whole;
  damaged[at[1] + 9] ^= 0x01;
  writeFile(journalPath(), damaged);
  run = runTool(dir_, {"dump", journalPath()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "a=1\n");
  EXPECT_EQ(run.err, "Journal " + journalPath() + ": damaged entry at offset " +
                         std::to_string(at[1]) + "; only the records before it were dumped\n");

  // Version 2, in its own words: a batch, not an entry.
  std::vector<std::size_t> frameAt;
  const std::string framed =
      framedJournalOf(kSalt, {{{"a", "1"}}, {{"b", "2"}, {"c", "3"}}, {{"d", "4"}}}, &frameAt);
  writeFile(journalPath(), framed.substr(0, frameAt[3] - 2));
  run = runTool(dir_, {"dump", journalPath()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "a=1\nb=2\nc=3\n");
  EXPECT_EQ(run.err, "Journal " + journalPath() + ": torn tail of " +
                         std::to_string(frameAt[3] - 2 - frameAt[2]) + " bytes at offset " +
                         std::to_string(frameAt[2]) + " left out (an incomplete last batch)\n");
  std::string framedDamaged = framed;
  framedDamaged[frameAt[1] + journal::kFrameHeaderSize + 4] ^= 0x01;
  writeFile(journalPath(), framedDamaged);
  run = runTool(dir_, {"dump", journalPath()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "a=1\n");
  EXPECT_EQ(run.err, "Journal " + journalPath() + ": damaged batch at offset " +
                         std::to_string(frameAt[1]) + "; only the records before it were dumped\n");
}

// A damaged stretch mid-file: the server refuses the journal; salvage leaves it as it was and
// writes a new one of every good entry before and after the stretch, which a server serves.
TEST_F(ToolAndServer, SalvageWritesAJournalAServerStartsOn) {
  Pairs entries;
  for (int i = 0; i < 10; ++i)
    entries.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
  entries.emplace_back("k2", "again");
  std::vector<std::size_t> at;
  std::string bytes = v1JournalOf(entries, &at);
  bytes[at[4] + 9] ^= 0x01;  // k4's value
  bytes[at[5]] ^= 0x01;      // k5's checksum
  writeFile(journalPath(), bytes);
  const Snapshot before = snapshotOf(journalPath());
  const std::string out = dir_.file("salvaged.journal");

  const ToolRun run = runTool(dir_, {"salvage", journalPath(), out});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t skipped = at[6] - at[4];
  EXPECT_EQ(run.err, "Journal " + journalPath() + ": skipped " + std::to_string(skipped) +
                         " bytes at offset " + std::to_string(at[4]) + "\n");
  EXPECT_EQ(run.out, "entries: 9\nskipped stretches: 1\nskipped bytes: " + std::to_string(skipped) +
                         "\nout bytes: " + std::to_string(readFile(out).size()) + "\n");
  expectUntouched(before, journalPath(), "salvage");
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Pairs kept = entries;
  kept.erase(kept.begin() + 4, kept.begin() + 6);
  EXPECT_EQ(entriesIn(readFile(out)), kept);

  start(out, 8);
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    const std::string value = i == 2 ? "again" : "v" + std::to_string(i);
    EXPECT_EQ(ask(key),
              (i == 4 || i == 5) ? "ERROR: Query '" + key + "' not found." : key + "=" + value);
  }
  server_.reset();

  // Never over a file that is there, the new journal included.
  const Snapshot made = snapshotOf(out);
  const ToolRun again = runTool(dir_, {"salvage", journalPath(), out});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Failed to create journal " + out + ": File exists\n");
  expectUntouched(made, out, "salvage over OUT");
  EXPECT_EQ(runTool(dir_, {"salvage", journalPath(), journalPath()}).status, 1);
  expectUntouched(before, journalPath(), "salvage over PATH");
}

// Version 2: the damaged batch is left out whole, the batches on both sides of it are kept, and
// the new journal has a salt of its own.
TEST_F(ToolAndServer, SalvageLeavesOutADamagedBatch) {
  std::vector<std::size_t> at;
  std::string bytes = framedJournalOf(
      kSalt, {{{"a", "1"}, {"b", "2"}}, {{"c", "3"}, {"d", "4"}}, {{"e", "5"}}, {{"a", "6"}}}, &at);
  bytes[at[1] + journal::kFrameHeaderSize + 5] ^= 0x01;  // c's value
  writeFile(journalPath(), bytes);
  const std::string out = dir_.file("salvaged.journal");
  const ToolRun run = runTool(dir_, {"salvage", journalPath(), out});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t skipped = at[2] - at[1];
  EXPECT_EQ(run.err, "Journal " + journalPath() + ": skipped " + std::to_string(skipped) +
                         " bytes at offset " + std::to_string(at[1]) + "\n");
  const std::string salvaged = readFile(out);
  EXPECT_EQ(run.out, "entries: 4\nskipped stretches: 1\nskipped bytes: " + std::to_string(skipped) +
                         "\nout bytes: " + std::to_string(salvaged.size()) + "\n");
  EXPECT_EQ(entriesIn(salvaged), (Pairs{{"a", "1"}, {"b", "2"}, {"e", "5"}, {"a", "6"}}));
  EXPECT_EQ(journal::checkHeader(salvaged).version, journal::kFormatVersion);
  EXPECT_NE(journal::checkHeader(salvaged).salt, journal::checkHeader(bytes).salt);

  start(out, 3);
  EXPECT_EQ(ask("a"), "a=6");
  EXPECT_EQ(ask("c"), "ERROR: Query 'c' not found.");
  EXPECT_EQ(ask("e"), "e=5");
}

// A journal holding a record no insertion could make, between good batches: the start refuses it
// naming its batch's offset, check reports it there, and salvage drops that record alone, saying
// where it was, into a journal a server then serves the other records from.
TEST_F(ToolAndServer, ARecordNoInsertionCouldMakeIsRefusedReportedAndDropped) {
  test_common::JournalBuilder built(kSalt);
  built.batch({{"first", "1"}});
  built.batch({{"ok", "2"}, {"k", "version=1"}, {"ok2", "3"}});
  built.batch({{"after", "4"}});
  writeFile(journalPath(), built.bytes());
  const std::string at = std::to_string(built.at()[1]);
  {
    ServerProcess refused(dir_, {"-h", "127.0.0.1", "-p", "0", "-j", journalPath()});
    ASSERT_EQ(refused.waitExit(), 1);
    EXPECT_EQ(refused.nextLine(500ms),
              "Journal " + journalPath() + ": damaged batch at offset " + at);
  }
  EXPECT_EQ(readFile(journalPath()), built.bytes());  // a refused journal is left as it was
  const ToolRun check = runTool(dir_, {"check", journalPath()});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            report(1, 1, liveSize(1, journal::entrySize("first", "1")), built.bytes().size(),
                   "damaged at offset " + at + ": a record no insertion could make"));
  const std::string out = dir_.file("salvaged.journal");
  const ToolRun salvage = runTool(dir_, {"salvage", journalPath(), out});
  EXPECT_EQ(salvage.status, 0);
  EXPECT_EQ(salvage.err, "Journal " + journalPath() +
                             ": dropped a record no insertion could make at offset " +
                             std::to_string(built.entryStarts()[2]) + "\n");
  EXPECT_TRUE(salvage.out.starts_with("entries: 4\nskipped stretches: 0\n")) << salvage.out;
  EXPECT_EQ(entriesIn(readFile(out)),
            (Pairs{{"first", "1"}, {"ok", "2"}, {"ok2", "3"}, {"after", "4"}}));
  start(out, 4);
  EXPECT_EQ(ask("ok2"), "ok2=3");
  EXPECT_EQ(ask("k"), "ERROR: Query 'k' not found.");
}

}  // namespace
}  // namespace ledger::testing
