// The real server on the states a crash or a power cut can leave its journal in: the last
// batch's frame cut or zeroed at many offsets and blocks (whole entries lost, a block lost in the
// middle with the later ones kept, a cut inside an entry's header), each of which must start
// with every record of every earlier batch; and the start itself, traced, syncing the journal and
// its directory before the socket is bound (after a rename whose directory sync never came).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "common/journal_builder.h"
#include "common/server_process.h"
#include "common/test_needs.h"
#include "journal/journal_format.h"

namespace ledger::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr journal::Salt kSalt = 0x0ddba11cafef00dULL;
constexpr std::size_t kBlock = 4096;

const std::vector<Pairs> kBatches = {
    {{"one", "1"}, {"two", "2"}},
    {{"three", std::string(4080, '3')}},  // spans a block boundary
    {{"one", "uno"}},
    // The last batch: five entries over four blocks.
    {{"a", std::string(3000, 'a')},
     {"b", std::string(3000, 'b')},
     {"c", std::string(3000, 'c')},
     {"d", std::string(3000, 'd')},
     {"e", std::string(2000, 'e')}},
};

TEST(JournalCrashStates, EveryCutOrLostBlockOfTheLastBatchStartsWithEveryEarlierRecord) {
  test_common::JournalBuilder built(kSalt);
  for (const Pairs& batch : kBatches) built.batch(batch);
  const std::string& whole = built.bytes();
  const std::size_t frame = built.at()[kBatches.size() - 1];  // the last batch's
  // Where each of its entries starts within the file.
  const std::vector<std::size_t> entries(built.entryStarts().end() - kBatches.back().size(),
                                         built.entryStarts().end());
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  const auto cut = [&](const std::string& name, std::size_t end) {
    cases.push_back({name + " (cut at " + std::to_string(end) + ")", whole.substr(0, end)});
  };
  cut("inside the frame header", frame + 7);
  cut("after the frame header", frame + journal::kFrameHeaderSize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    cut("entry " + std::to_string(i) + " and later lost whole", entries[i]);
    cut("inside entry " + std::to_string(i) + "'s header", entries[i] + 2);
    cut("inside entry " + std::to_string(i) + "'s value", entries[i] + 1500);
  }
  cut("the last byte lost", whole.size() - 1);
  for (std::size_t block = frame / kBlock; block * kBlock < whole.size(); ++block) {
    const std::size_t from = std::max(block * kBlock, frame);
    const std::size_t to = std::min((block + 1) * kBlock, whole.size());
    std::string zeroed = whole;
    zeroed.replace(from, to - from, to - from, '\0');
    cases.push_back({"block " + std::to_string(block) + " lost, the others kept", zeroed});
    cases.push_back({"blocks from " + std::to_string(block) + " lost, the file grown",
                     whole.substr(0, from) + std::string(whole.size() - from + kBlock, '\0')});
  }
  ASSERT_GT(cases.size(), 20u);

  TempDir dir;
  const std::string path = dir.file("records.journal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.bytes);
    const int port = freeUdpPort(AF_INET);
    ServerProcess server(dir, {"-h", "127.0.0.1", "-p", std::to_string(port), "-j", path});
    const std::string copy = path + ".torn-" + std::to_string(frame);
    ASSERT_EQ(server.nextLine(), "Journal " + path + ": dropped " +
                                     std::to_string(c.bytes.size() - frame) +
                                     " bytes of an incomplete last batch, copied to " + copy);
    ASSERT_EQ(server.nextLine(), "Restored 3 records from " + path);
    ASSERT_EQ(server.nextLine(), "UDP Server listening on 127.0.0.1:" + std::to_string(port));
    UdpPeer peer(AF_INET, port);
    for (const auto& [request, reply] : std::vector<std::pair<std::string, std::string>>{
             {"one", "one=uno"},
             {"two", "two=2"},
             {"three", "three=" + kBatches[1][0].second},
             {"a", "ERROR: Query 'a' not found."}}) {
      peer.send(request);
      ASSERT_EQ(peer.receive(), reply) << request;
    }
    EXPECT_EQ(std::filesystem::file_size(path), frame);
    EXPECT_EQ(readFile(copy), c.bytes.substr(frame));
    std::filesystem::remove(copy);
  }
}

// Runs the server under strace until it exits by itself (its port is taken, so it stops right
// after the start); gives the trace, or nullopt when strace cannot run here.
std::optional<std::string> traceStart(const TempDir& dir, const std::string& journal) {
  UdpPeer holder(AF_INET, 9);  // holds a port, so that the server's bind fails
  const std::string text = holder.addressText();
  const std::string port = text.substr(text.rfind(':') + 1);
  const std::string trace = dir.file("trace.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("strace", "strace", "-f", "-o", trace.c_str(), "-e",
             "trace=openat,fsync,fdatasync,rename,bind", TESSALINE_LEDGER_PATH, "-h", "127.0.0.1",
             "-p", port.c_str(), "-j", journal.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
  const std::string out = readFile(trace);
  if (out.find("bind(") == std::string::npos) return std::nullopt;
  return out;
}

// The line number in `trace` of the first system call matching `pattern` after line `from`.
std::optional<std::size_t> lineOf(const std::vector<std::string>& lines, const std::regex& pattern,
                                  std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], pattern)) return i;
  }
  return std::nullopt;
}

// A compaction renamed its file over the journal and the server was killed before the directory
// sync: the next start syncs the file it opens and the directory, before binding its socket.
TEST(JournalStartSync, TheStartSyncsTheJournalAndItsDirectoryBeforeItBinds) {
  TempDir dir;
  const std::string path = dir.file("records.journal");
  writeFile(path + ".tmp", test_common::framedJournalOf(kSalt, kBatches));
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
  if (const auto reason = lacksProgram("strace")) GTEST_SKIP() << *reason;
  const auto trace = traceStart(dir, path);
  if (!trace) GTEST_SKIP() << "strace cannot trace the server here";
  std::vector<std::string> lines;
  std::istringstream in(*trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::smatch m;
  const auto opened =
      lineOf(lines, std::regex("openat\\(.*\"" + path + "\", .*O_RDWR.*= ([0-9]+)"));
  ASSERT_TRUE(opened) << *trace;
  std::regex_search(lines[*opened], m, std::regex("= ([0-9]+)$"));
  const std::string fileFd = m[1];
  const auto fileSync =
      lineOf(lines, std::regex("(fsync|fdatasync)\\(" + fileFd + "\\) += 0"), *opened);
  ASSERT_TRUE(fileSync) << *trace;
  const auto dirOpened = lineOf(
      lines, std::regex("openat\\(.*\"" + dir.path().string() + "\", .*O_DIRECTORY.*= ([0-9]+)"),
      *opened);
  ASSERT_TRUE(dirOpened) << *trace;
  std::regex_search(lines[*dirOpened], m, std::regex("= ([0-9]+)$"));
  const auto dirSync =
      lineOf(lines, std::regex("fsync\\(" + std::string(m[1]) + "\\) += 0"), *dirOpened);
  ASSERT_TRUE(dirSync) << *trace;
  const auto bound = lineOf(lines, std::regex("bind\\(.*AF_INET"));
  ASSERT_TRUE(bound) << *trace;
  EXPECT_LT(*fileSync, *bound);
  EXPECT_LT(*dirSync, *bound);
}

}  // namespace
}  // namespace ledger::testing
