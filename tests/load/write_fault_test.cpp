// Write faults: the console on a full device, the console pipe closed by its reader, "log.txt"
// deleted while the server runs, and the log file at the process's file size limit. In each the
// server keeps serving and answering; what can still be written is still written.
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "load_server.h"

namespace ledger::load {
namespace {

// Insertions and retrievals from one client, each reply checked; gives the number answered
// correctly.
std::size_t serve(LoadServer& server, std::size_t requests) {
  Client client(server.port());
  std::size_t answered = 0;
  for (std::size_t i = 0; i < requests; ++i) {
    const std::string key = "k" + std::to_string(i % 50);
    const std::string value = std::to_string(i);
    client.send(key + "=" + value);
    if (client.receive() != "INSERTED VALUE '" + value + "'") continue;
    client.send(key);
    if (client.receive() == key + "=" + value) ++answered;
  }
  return answered;
}

// Insertions only, each acknowledgement checked; gives the number answered correctly.
std::size_t insert(LoadServer& server, std::size_t requests) {
  Client client(server.port());
  std::size_t answered = 0;
  for (std::size_t i = 0; i < requests; ++i) {
    client.send("gone=" + std::to_string(i));
    if (client.receive() == "INSERTED VALUE '" + std::to_string(i) + "'") ++answered;
  }
  return answered;
}

constexpr std::size_t kFileSizeLimit = 16 * 1024;

// After `pairs` request pairs: two log lines per retrieval, one per insertion, and the
// registration and listening lines.
std::size_t logLines(std::size_t pairs) { return 3 * pairs + 2; }

void everyLineLogged(LoadServer&, const TempDir& dir, std::size_t pairs) {
  EXPECT_EQ(countOf(waitForLogLines(dir, logLines(pairs)), "\n"), logLines(pairs));
}

// With descriptor 1 closed the log file must not take its place, or each line would be written
// twice into it.
void everyLineLoggedOnce(LoadServer&, const TempDir& dir, std::size_t pairs) {
  const std::string log = waitForLogLines(dir, logLines(pairs));
  EXPECT_EQ(countOf(log, "\n"), logLines(pairs));
  EXPECT_EQ(countOf(log, "UDP Server listening on "), 1u);
}

// The console still gets every line; no new log.txt appears.
void everyLineOnTheConsoleNoLog(LoadServer& server, const TempDir& dir, std::size_t insertions) {
  const std::string console = server.readConsole(500ms);
  EXPECT_EQ(countOf(console, "Received message from "), insertions);
  EXPECT_NE(::access(dir.file("log.txt").c_str(), F_OK), 0);
}

// The log file stops growing at the limit: its writes fail (and are ignored) rather than end
// the server.
void logWithinTheLimit(LoadServer&, const TempDir& dir, std::size_t) {
  EXPECT_LE(testing::readFile(dir.file("log.txt")).size(), kFileSizeLimit);
}

enum class Plant { nothing, closeConsole, deleteLog };

struct WriteFaultCase {
  const char* name;    // the test's name
  const char* figure;  // the fault, as its figure line names it
  LaunchOptions options;
  Plant plant;  // what is done to the server's outputs once it is up
  // Insertion-retrieval pairs of the run's size, or, when non-zero, this many insertions only.
  std::size_t insertionsOnly;
  // What must hold of the log file and the console afterwards.
  void (*check)(LoadServer& server, const TempDir& dir, std::size_t requests);
};

const WriteFaultCase kCases[] = {
    {"ConsoleOnAFullDevice",
     "stdout on /dev/full",
     {.console = Console::full},
     Plant::nothing,
     0,
     everyLineLogged},
    {"ConsolePipeClosedByItsReader",
     "stdout pipe closed",
     {.console = Console::pipe},
     Plant::closeConsole,
     0,
     everyLineLogged},
    {"NoConsoleAtAll",
     "stdout closed",
     {.console = Console::closed},
     Plant::nothing,
     0,
     everyLineLoggedOnce},
    // Few enough lines for the pipe to hold them until the check reads them.
    {"LogFileDeletedWhileRunning",
     "log.txt deleted while running",
     {.console = Console::pipe},
     Plant::deleteLog,
     100,
     everyLineOnTheConsoleNoLog},
    {"LogFileAtTheFileSizeLimit",
     "log.txt at a 16 KiB file size limit",
     {.fileSizeLimit = kFileSizeLimit},
     Plant::nothing,
     0,
     logWithinTheLimit},
};

// Names the case in the test's listing and in its failures.
void PrintTo(const WriteFaultCase& c, std::ostream* out) { *out << c.name; }

class WriteFault : public ::testing::TestWithParam<WriteFaultCase> {};

// In each case the server answers every request and keeps running.
TEST_P(WriteFault, ServerKeepsServing) {
  const WriteFaultCase& c = GetParam();
  SCOPED_TRACE(c.figure);
  TempDir dir;
  LoadServer server(dir, c.options);
  ASSERT_TRUE(server.ready());
  if (c.plant == Plant::closeConsole) server.closeConsole();
  if (c.plant == Plant::deleteLog) {
    ASSERT_EQ(::unlink(dir.file("log.txt").c_str()), 0);
  }
  const std::size_t requests = c.insertionsOnly != 0 ? c.insertionsOnly : runSize(500, 5'000);
  const std::size_t answered =
      c.insertionsOnly != 0 ? insert(server, requests) : serve(server, requests);
  reportFigure("write fault", std::string(c.figure) + ": " + std::to_string(answered) + " of " +
                                  std::to_string(requests) +
                                  (c.insertionsOnly != 0 ? " requests" : " request pairs") +
                                  " answered, server " +
                                  (server.running() ? "still running" : "gone"));
  EXPECT_EQ(answered, requests);
  EXPECT_TRUE(server.running()) << "exit status " << server.exitStatus().value_or(-1);
  c.check(server, dir, requests);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ledger::load
