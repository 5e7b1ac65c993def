// The real server binary's command line in an empty working directory: "--help" and "--version"
// print, exit 0 (1 when stdout cannot take them) and make no file, as the journal tool's do; an
// argument it ignores gets a warning on stderr only, and the server goes on with the console and
// log.txt it would have had without it. Every case names -h 127.0.0.1 and a free port, so that a
// build that starts a server anyway starts it there.
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "common/child_process.h"
#include "common/server_process.h"

namespace ledger::testing {
namespace {

// The names in `dir`, sorted.
std::vector<std::string> filesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

// Where a case puts the loopback host and the free port among its arguments.
std::vector<std::string> withAddress(std::vector<std::string> args, int port) {
  for (auto& a : args) {
    if (a == "PORT") a = std::to_string(port);
  }
  return args;
}

TEST(ServerCommandLine, HelpAndVersionPrintAndExitWithoutMakingAFile) {
  const std::string usage(kUsageText);
  const std::string version = "Quorbell's Tessaline_Ledger Version 1.4\n";
  const struct {
    std::vector<std::string> args;
    const std::string& out;
  } cases[] = {
      {{"-h", "127.0.0.1", "-p", "PORT", "--help"}, usage},
      {{"-help", "-h", "127.0.0.1", "-p", "PORT"}, usage},
      {{"-h", "127.0.0.1", "--version", "-p", "PORT"}, version},
      {{"-h", "127.0.0.1", "-p", "PORT", "-version"}, version},
      // Nothing the other options would make is made: no journal, no metrics file.
      {{"-h", "127.0.0.1", "-p", "PORT", "-j", "r.journal", "-s", "m.prom", "--help"}, usage},
      {{"-h", "127.0.0.1", "-p", "PORT", "-j", "r.journal", "-r", "1K", "--version"}, version},
      // Bad values and unknown arguments are not looked at: no error, no warning.
      {{"-h", "127.0.0.1", "-p", "PORT", "-m", "0", "-J", "x", "--help"}, usage},
      {{"-h", "127.0.0.1", "-p", "PORT", "--version", "--help"}, version},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto args = withAddress(c.args, freeUdpPort(AF_INET));
    ServerProcess server(dir, args);
    const auto status = server.waitExit();
    EXPECT_EQ(status, 0) << joined(args);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{}) << joined(args);
    if (!status) continue;  // still running: a server was started
    EXPECT_EQ(server.drainStdout(2s), c.out) << joined(args);
    EXPECT_EQ(server.drainStderr(500ms), "") << joined(args);
  }
}

// The warnings come before the server's first line, on stderr; stdout and log.txt hold the
// lines of a start without the ignored arguments, and nothing named by them is made.
TEST(ServerCommandLine, IgnoredArgumentsAreWarnedOfAndTheServerGoesOn) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h", "127.0.0.1", "-p", "PORT"}, ""},
      {{"-h", "127.0.0.1", "-p", "PORT", "-J", "r.journal"},
       "Ignoring unknown argument '-J'\nIgnoring unknown argument 'r.journal'\n"},
      {{"--journal", "r.journal", "-h", "127.0.0.1", "-p", "PORT"},
       "Ignoring unknown argument '--journal'\nIgnoring unknown argument 'r.journal'\n"},
      {{"-x", "-h", "127.0.0.1", "-p", "PORT", "--journal=r.journal", "stray"},
       "Ignoring unknown argument '-x'\n"
       "Ignoring unknown argument '--journal=r.journal'\n"
       "Ignoring unknown argument 'stray'\n"},
      {{"-h", "127.0.0.1", "-p", "PORT", "-j"}, "Ignoring option '-j' with no value after it\n"},
      {{"-h", "127.0.0.1", "-t", "1", "-p", "PORT"}, ""},
      {{"-h", "127.0.0.1", "-p", "PORT", "-t"}, "Ignoring option '-t' with no value after it\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const int port = freeUdpPort(AF_INET);
    const auto args = withAddress(c.args, port);
    ServerProcess server(dir, args);
    const std::string listening = "UDP Server listening on 127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(server.nextLine(), listening) << joined(args);
    // Written before the line just read: all there by now.
    EXPECT_EQ(server.drainStderr(200ms), c.err) << joined(args);
    EXPECT_EQ(server.drainStdout(100ms), "") << joined(args);
    EXPECT_EQ(readFile(dir.file("log.txt")), listening + "\n") << joined(args);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"log.txt"}) << joined(args);
    EXPECT_EQ(askOnce(AF_INET, port, "version"), "Quorbell's Tessaline_Ledger Version 1.4");
    EXPECT_TRUE(server.running()) << joined(args);
  }
}

// A bad value still refuses the start, after the warnings: both mistakes are told at once.
TEST(ServerCommandLine, WarningsComeBeforeTheErrorOfABadValue) {
  TempDir dir;
  ServerProcess server(dir, {"-h", "127.0.0.1", "-p", "0", "-J", "r.journal", "-m", "0"});
  EXPECT_EQ(server.waitExit(), 2);
  EXPECT_EQ(server.drainStderr(2s),
            "Ignoring unknown argument '-J'\n"
            "Ignoring unknown argument 'r.journal'\n"
            "tessaline_ledger: invalid value '0' for -m: want a whole number of clients from 1 "
            "to 1000000\n");
  EXPECT_EQ(server.drainStdout(100ms), "");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
}

// Runs `program` with `args` in `dir`, its stdout on /dev/full and its stderr on /dev/null;
// the exit status as a shell shows it, or nullopt when it has not ended within 5 s (then killed).
std::optional<int> runIntoFullStdout(const char* program, const TempDir& dir,
                                     std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int full = ::open("/dev/full", O_WRONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (full < 0 || null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(full, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto status = test_common::reapWithin(pid, 5s);
  if (!status) test_common::killAndReap(pid);
  return status ? std::optional<int>(test_common::shellStatus(*status)) : std::nullopt;
}

// A script reading the answer must not take a cut text for the whole: a stdout that cannot take
// it is status 1, for both programs, and still nothing is made.
TEST(ServerCommandLine, HelpOrVersionThatCannotBeWrittenIsStatusOne) {
  const std::string port = std::to_string(freeUdpPort(AF_INET));
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {TESSALINE_LEDGER_PATH, {"-h", "127.0.0.1", "-p", port, "-j", "r.journal", "--help"}},
      {TESSALINE_LEDGER_PATH, {"-h", "127.0.0.1", "-p", port, "-j", "r.journal", "--version"}},
      {TES_LG_JOURNAL_PATH, {"salvage", "r.journal", "out", "--help"}},
      {TES_LG_JOURNAL_PATH, {"salvage", "r.journal", "out", "--version"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(runIntoFullStdout(c.program, dir, c.args), 1) << c.program << joined(c.args);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{}) << c.program << joined(c.args);
  }
}

}  // namespace
}  // namespace ledger::testing
