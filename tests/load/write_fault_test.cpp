// Write faults: the console on a full device, the console pipe closed by its reader, "log.txt"
// deleted while the server runs, and the log file at the process's file size limit. In each the
// server keeps serving and answering; what can still be written is still written.
#include <unistd.h>

#include <gtest/gtest.h>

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

std::size_t requests() { return runSize(500, 5'000); }

void report(const std::string& fault, std::size_t answered, LoadServer& server) {
  reportFigure("write fault", fault + ": " + std::to_string(answered) + " of " +
                                  std::to_string(requests()) + " request pairs answered, server " +
                                  (server.running() ? "still running" : "gone"));
}

TEST(WriteFault, ConsoleOnAFullDevice) {
  TempDir dir;
  LoadServer server(dir, {.console = Console::full});
  ASSERT_TRUE(server.ready());
  const std::size_t answered = serve(server, requests());
  report("stdout on /dev/full", answered, server);
  EXPECT_EQ(answered, requests());
  EXPECT_TRUE(server.running());
  // The log file is written all the same: two lines per retrieval, one per insertion, and the
  // registration and listening lines.
  EXPECT_EQ(countOf(waitForLogLines(dir, 3 * requests() + 2), "\n"), 3 * requests() + 2);
}

TEST(WriteFault, ConsolePipeClosedByItsReader) {
  TempDir dir;
  LoadServer server(dir, {.console = Console::pipe});
  ASSERT_TRUE(server.ready());
  server.closeConsole();
  const std::size_t answered = serve(server, requests());
  report("stdout pipe closed", answered, server);
  EXPECT_EQ(answered, requests());
  EXPECT_TRUE(server.running());
  EXPECT_EQ(countOf(waitForLogLines(dir, 3 * requests() + 2), "\n"), 3 * requests() + 2);
}

// With descriptor 1 closed the log file must not take its place, or each line would be written
// twice into it.
TEST(WriteFault, NoConsoleAtAll) {
  TempDir dir;
  LoadServer server(dir, {.console = Console::closed});
  ASSERT_TRUE(server.ready());
  const std::size_t answered = serve(server, requests());
  report("stdout closed", answered, server);
  EXPECT_EQ(answered, requests());
  EXPECT_TRUE(server.running());
  const std::string log = waitForLogLines(dir, 3 * requests() + 2);
  EXPECT_EQ(countOf(log, "\n"), 3 * requests() + 2);
  EXPECT_EQ(countOf(log, "UDP Server listening on "), 1u);
}

TEST(WriteFault, LogFileDeletedWhileRunning) {
  TempDir dir;
  LoadServer server(dir, {.console = Console::pipe});
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(::unlink(dir.file("log.txt").c_str()), 0);
  // Few enough lines for the pipe to hold them until they are read below.
  const std::size_t pairs = 100;
  Client client(server.port());
  std::size_t answered = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    client.send("gone=" + std::to_string(i));
    if (client.receive() == "INSERTED VALUE '" + std::to_string(i) + "'") ++answered;
  }
  reportFigure("write fault", "log.txt deleted while running: " + std::to_string(answered) +
                                  " of " + std::to_string(pairs) + " requests answered, server " +
                                  (server.running() ? "still running" : "gone"));
  EXPECT_EQ(answered, pairs);
  EXPECT_TRUE(server.running());
  // The console still gets every line; no new log.txt appears.
  const std::string console = server.readConsole(500ms);
  EXPECT_EQ(countOf(console, "Received message from "), pairs);
  EXPECT_NE(::access(dir.file("log.txt").c_str(), F_OK), 0);
}

// The log file stops growing at the limit: its writes fail (and are ignored) rather than end the
// server.
TEST(WriteFault, LogFileAtTheFileSizeLimit) {
  TempDir dir;
  constexpr std::size_t kLimit = 16 * 1024;
  LoadServer server(dir, {.fileSizeLimit = kLimit});
  ASSERT_TRUE(server.ready());
  const std::size_t answered = serve(server, requests());
  report("log.txt at a 16 KiB file size limit", answered, server);
  EXPECT_EQ(answered, requests());
  EXPECT_TRUE(server.running()) << "exit status " << server.exitStatus().value_or(-1);
  EXPECT_LE(testing::readFile(dir.file("log.txt")).size(), kLimit);
}

}  // namespace
}  // namespace ledger::load
