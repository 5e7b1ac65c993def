// log.txt's own rotation and the report of its failed writes, on files of a scratch directory:
// every line in exactly one file and in order, no file past the rotation size, the oldest
// generation replaced, the last run's log kept at start (and generations past the count removed),
// and a failed write reported once on the console until a write succeeds again.
#include "log/log_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ledger {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class LogSinkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ledger_log_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    console_ = ::open((dir_ / "console").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(console_, 0);
  }
  void TearDown() override {
    ::close(console_);
    std::filesystem::remove_all(dir_);
  }
  std::string log(const std::string& suffix = "") const {
    return (dir_ / ("log.txt" + suffix)).string();
  }

  std::filesystem::path dir_;
  int console_ = -1;
};

TEST_F(LogSinkFiles, RotationKeepsEveryLineInExactlyOneFileAndNoFilePastTheSize) {
  constexpr std::uint64_t kSize = 1000;
  constexpr std::size_t kKeep = 3;
  auto sink = LogSink::create(log(), console_, LogRotation{kSize, kKeep});
  ASSERT_TRUE(sink) << sink.error().text;
  std::string all;
  // Lines and batches of lines of varied lengths; every write is well below the size.
  for (int i = 0; i < 400; ++i) {
    std::string lines;
    for (int j = 0; j <= i % 5; ++j)
      lines += "line " + std::to_string(i) + "." + std::to_string(j) +
               std::string(static_cast<std::size_t>(i % 37), '-') + "\n";
    if (i % 3 == 0) {
      lines.pop_back();
      log_output(*sink, lines);
      lines += '\n';
    } else {
      writeLines(*sink, lines);
    }
    all += lines;
    // Nothing is ever lost while the generations kept hold it all: the files, oldest first,
    // are the end of everything written, starting at a line.
    std::string files;
    for (std::size_t n = kKeep; n >= 1; --n) files += readAll(log("." + std::to_string(n)));
    files += readAll(log());
    ASSERT_LE(files.size(), all.size());
    ASSERT_EQ(all.substr(all.size() - files.size()), files) << i;
    ASSERT_TRUE(files.size() == all.size() || all[all.size() - files.size() - 1] == '\n') << i;
  }
  for (std::size_t n = 1; n <= kKeep; ++n) {
    const std::string generation = readAll(log("." + std::to_string(n)));
    EXPECT_LE(generation.size(), kSize) << n;
    EXPECT_GT(generation.size(), kSize - 250) << n;
    EXPECT_EQ(generation.back(), '\n');
  }
  EXPECT_LE(readAll(log()).size(), kSize);
  EXPECT_FALSE(std::filesystem::exists(log("." + std::to_string(kKeep + 1))));
  EXPECT_EQ(readAll(dir_ / "console"), all);  // the console has every line, once
}

// Generations past the count, left by a run that kept more, go: the files stay within the bound.
TEST_F(LogSinkFiles, AStartWithRotationKeepsTheLastRunsLogAndNoGenerationPastTheCount) {
  std::ofstream(log()) << "last run\n";
  std::ofstream(log(".1")) << "run before\n";
  std::ofstream(log(".2")) << "oldest kept\n";
  std::ofstream(log(".3")) << "kept by a larger count\n";
  std::ofstream(log(".4")) << "kept by a larger count\n";
  std::ofstream(log(".6")) << "not ours to count\n";
  auto sink = LogSink::create(log(), console_, LogRotation{1 << 20, 2});
  ASSERT_TRUE(sink) << sink.error().text;
  EXPECT_EQ(readAll(log()), "");
  EXPECT_EQ(readAll(log(".1")), "last run\n");
  EXPECT_EQ(readAll(log(".2")), "run before\n");
  EXPECT_FALSE(std::filesystem::exists(log(".3")));
  EXPECT_FALSE(std::filesystem::exists(log(".4")));
  EXPECT_TRUE(std::filesystem::exists(log(".6")));  // past a gap: no run of ours left it
  log_output(*sink, "new run");
  EXPECT_EQ(readAll(log()), "new run\n");
  // Without rotation a start empties the file, as it always has.
  auto plain = LogSink::create(log(), console_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(readAll(log()), "");
  EXPECT_EQ(readAll(log(".1")), "last run\n");
}

// The file size limit makes the file's writes fail with EFBIG while the console's go on;
// emptying the file lets the next write succeed.
TEST_F(LogSinkFiles, AFailedWriteIsReportedOnceUntilAWriteSucceeds) {
  auto sink = LogSink::create(log(), console_);
  ASSERT_TRUE(sink);
  const std::string console = (dir_ / "console").string();
  ASSERT_EQ(::ftruncate(console_, 0), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit small { 300, saved.rlim_max };
  std::string report = "Failed to write " + log() + ": write: File too large\n";
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the console file too: it is emptied after each write.
  const auto countReports = [&] {
    const std::string text = readAll(console);
    std::size_t count = 0;
    for (auto at = text.find(report); at != std::string::npos; at = text.find(report, at + 1))
      ++count;
    return count;
  };
  std::size_t reports = 0;
  for (int i = 0; i < 10; ++i) {
    log_output(*sink, std::string(99, 'x'));
    reports += countReports();
    ASSERT_EQ(::ftruncate(console_, 0), 0);
  }
  EXPECT_EQ(reports, 1u);  // the third write failed in part, and the ones after it
  ASSERT_EQ(::truncate(log().c_str(), 0), 0);
  log_output(*sink, "fits again");
  EXPECT_EQ(countReports(), 0u);
  for (int i = 0; i < 10; ++i) {
    log_output(*sink, std::string(99, 'x'));
    reports += countReports();
    ASSERT_EQ(::ftruncate(console_, 0), 0);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(reports, 2u);
}

}  // namespace
}  // namespace ledger
