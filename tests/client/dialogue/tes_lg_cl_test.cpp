// The built client end to end: its standard input on a pipe, in a fresh working directory, with
// the test playing the server on 127.0.0.1. Compares console texts, datagrams and the client
// log byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "common/client_harness.h"
#include "common/temp_dir.h"

namespace {

using harness::ClientProcess;
using harness::FakeServer;
using std::chrono::milliseconds;
using test_common::TempDir;

// Printed after the connected line, after each reply and after each blank line.
constexpr std::string_view kPrompt = "tes_lg> ";

// `text` as the only line on standard error, after a "YYYY/MM/DD hh:mm:ss " time stamp.
void expectTimeStamped(const std::string& err, const std::string& text) {
  // Built once for all calls; the stamp is 4+1+2+1+2+1+2+1+2+1+2+1 = 20 characters, with the space
  // after the time.
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // Checked first so that substr(20) below never runs on a shorter text.
  ASSERT_GE(err.size(), 20u) << err;
  EXPECT_TRUE(std::regex_match(err.substr(0, 20), stamp)) << err;
  EXPECT_EQ(err.substr(20), text + "\n");
}

// Each test gets a fresh working directory and its own fake server on loopback; the client is
// optional so that looping tests can start a new one each time.
class Client : public testing::Test {
 protected:
  ClientProcess& start(const std::vector<std::string>& args) {
    // emplace replaces any client started by an earlier round of the same test.
    client_.emplace(TES_LG_CL_PATH, args, dir_.path());
    EXPECT_TRUE(client_->started());
    return *client_;
  }
  ClientProcess& startAt(const std::string& addr) { return start({"-addr", addr}); }
  // The address as the tests pass it to -addr, with the fake server's port.
  std::string local() const { return "127.0.0.1:" + server_.portText(); }
  // The first console text of a dialogue: the connected line, then the prompt.
  std::string connected(const std::string& addr) const {
    return "Connected to UDP server at " + addr + "\n" + std::string(kPrompt);
  }
  // Read from the client's working directory, under the default log name.
  std::string log() const { return dir_.read("client_log.log"); }

  TempDir dir_;
  FakeServer server_;
  std::optional<ClientProcess> client_;
};

// A reply is printed as "\rReceived: " plus its text and a fresh prompt. On the console LF and TAB
// stay as they are while ESC, BEL and CR become hex escapes; in the log every control byte is
// escaped. Blank lines are neither sent nor logged.
TEST_F(Client, HoldsTheDialogueAndLogsEveryEvent) {
  auto& client = startAt(local());
  // The version request is the first datagram, sent before anything is typed.
  EXPECT_EQ(server_.receive(), "version");
  ASSERT_TRUE(client.waitForOutput(connected(local())));
  ASSERT_TRUE(server_.reply("tessaline 1.4"));
  ASSERT_TRUE(client.waitForOutput("\rReceived: tessaline 1.4\ntes_lg> "));

  client.type("foo=bar\n");
  EXPECT_EQ(server_.receive(), "foo=bar");
  ASSERT_TRUE(server_.reply("INSERTED VALUE 'bar'"));
  ASSERT_TRUE(client.waitForOutput("INSERTED VALUE 'bar'\ntes_lg> "));

  client.type(" \t\xE3\x80\x80\n\n");  // blank lines: the prompt comes back, nothing is sent
  // One prompt follows the reply and one follows each of the two blank lines.
  ASSERT_TRUE(client.waitForOutput("'bar'\ntes_lg> tes_lg> tes_lg> "));

  client.type(" /exit\n");  // not the exit command: sent like any text
  EXPECT_EQ(server_.receive(), " /exit");
  client.type("a\x1B[31m\tb\r\n");
  EXPECT_EQ(server_.receive(), "a\x1B[31m\tb");  // sent exactly, control bytes and all
  ASSERT_TRUE(server_.reply("\nhelp\tpage\x1B]0;title\x07\r\n"));
  // The reply's final CR LF shows as an escaped CR followed by a kept LF.
  ASSERT_TRUE(client.waitForOutput("\\x0d\n\ntes_lg> "));
  // An empty reply is still printed and logged.
  ASSERT_TRUE(server_.reply(""));
  ASSERT_TRUE(client.waitForOutput("\rReceived: \ntes_lg> "));

  client.type("/EXIT\n");
  EXPECT_EQ(client.waitForExit(), 0);
  // The console says "Closing connection." on exit, while the log says "Exiting client.".
  EXPECT_EQ(client.out, connected(local()) +
                            "\rReceived: tessaline 1.4\ntes_lg> "
                            "\rReceived: INSERTED VALUE 'bar'\ntes_lg> tes_lg> tes_lg> "
                            "\rReceived: \nhelp\tpage\\x1b]0;title\\x07\\x0d\n\ntes_lg> "
                            "\rReceived: \ntes_lg> "
                            "Closing connection.\n");
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(log(), "Connected to UDP server at " + local() +
                       "\n"
                       "Sent: version\n"
                       "Received: tessaline 1.4\n"
                       "Sent: foo=bar\n"
                       "Received: INSERTED VALUE 'bar'\n"
                       "Sent:  /exit\n"
                       "Sent: a\\x1b[31m\\x09b\n"
                       "Received: \\x0ahelp\\x09page\\x1b]0;title\\x07\\x0d\\x0a\n"
                       "Received: \n"
                       "Exiting client.\n");
  // Nothing beyond what was received above reached the server.
  EXPECT_EQ(server_.drain(), std::vector<std::string>{});
}

// Every round starts a new client in the same directory, and each log holds only its own run, so
// the log starts empty on each run. "/exit" without a line end still counts.
TEST_F(Client, ExitInAnyLetterCaseEndsTheDialogue) {
  for (std::string_view line : {"/exit\n", "/Exit\n", "/EX\xC4\xB0T\n", "/eXiT\r\n", "/exit"}) {
    auto& client = startAt(local());
    EXPECT_EQ(server_.receive(), "version");
    client.type(line);
    // Closing input after the command must not change the exit status or the texts.
    client.closeInput();  // after "/exit" the end of input changes nothing
    EXPECT_EQ(client.waitForExit(), 0) << line;
    EXPECT_EQ(client.out, connected(local()) + "Closing connection.\n") << line;
    EXPECT_EQ(client.err, "") << line;
    EXPECT_EQ(log(), "Connected to UDP server at " + local() +
                         "\nSent: version\n"
                         "Exiting client.\n")
        << line;
    EXPECT_EQ(server_.drain(), std::vector<std::string>{}) << line;
  }
}

// When input ends, every line is sent, the last one without its line end as well. Nothing is
// printed or logged for the end itself, unlike for "/exit".
TEST_F(Client, EndOfInputEndsQuietlyAfterSendingEveryLine) {
  auto& client = startAt(local());
  client.type("first\nsecond\nlast without line end");  // typed ahead, before any reply
  client.closeInput();
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, connected(local()));
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(log(), "Connected to UDP server at " + local() +
                       "\nSent: version\nSent: first\nSent: second\nSent: last without line end\n");
  EXPECT_EQ(server_.drain(),
            (std::vector<std::string>{"version", "first", "second", "last without line end"}));
}

// Without -addr the client prompts for the address; the CR LF after it is dropped, and the lines
// that came in the same read must still reach the dialogue.
TEST_F(Client, ThePromptSharesItsReaderWithTheDialogue) {
  auto& client = start({});
  client.type(local() + "\r\nhello\n/exit\n");  // all in one go: the reader keeps the rest
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, "Enter server address (format ip:port): " + connected(local()) +
                            "Closing connection.\n");
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(server_.drain(), (std::vector<std::string>{"version", "hello"}));
}

TEST_F(Client, NoHostAndTheAnyAddressMeanLoopback) {
  const std::string port = server_.portText();
  const auto configFile = dir_.write("server.conf",
                                     "\xEF\xBB\xBF"
                                     "0.0.0.0:" +
                                         port);
  dir_.write("loopback.conf", " 0.0.0.0:+00" + port + "\r\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-addr", ":" + port}, ":" + port},
      {{"--addr=0.0.0.0:" + port}, "0.0.0.0:" + port},
      {{"-addr", "10.0.0.2:1", "-config", "loopback.conf"}, "0.0.0.0:" + port},
      {{"-addr", "", "-config=loopback.conf"}, "0.0.0.0:" + port},
  };
  for (const auto& [args, shown] : cases) {
    auto& client = start(args);
    EXPECT_EQ(server_.receive(), "version") << shown;
    client.closeInput();
    EXPECT_EQ(client.waitForExit(), 0) << shown;
    EXPECT_EQ(client.out, connected(shown)) << shown;
    EXPECT_EQ(client.err, "") << shown;
  }
}

// With the server gone, the refusals coming back must not stop later sends, be shown as errors or
// drop lines from the log.
TEST_F(Client, NoServerListeningShowsNoError) {
  server_.close();  // its port is now unreachable: the system answers with port-unreachable
  auto& client = startAt(local());
  ASSERT_TRUE(client.waitForOutput(connected(local())));
  for (int i = 0; i < 5; ++i) {
    client.type("line " + std::to_string(i) + "\n");
    ::usleep(20'000);  // lets the refusals of earlier datagrams come back between sends
  }
  client.type("/exit\n");
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(client.out, connected(local()) + "Closing connection.\n");
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(log(), "Connected to UDP server at " + local() +
                       "\nSent: version\nSent: line 0\nSent: line 1\nSent: line 2\nSent: line "
                       "3\nSent: line 4\nExiting client.\n");
}

// 4096 bytes fit. The 4097-byte reply is reported with its size on standard error, with a time
// stamp, and in the log without one, and none of it is printed. The reply after it is still read.
TEST_F(Client, AnOversizedReplyIsReportedAndNeverShownInPart) {
  auto& client = startAt(local());
  EXPECT_EQ(server_.receive(), "version");
  ASSERT_TRUE(client.waitForOutput(connected(local())));
  const std::string fits(4096, 'f');
  ASSERT_TRUE(server_.reply(fits));
  ASSERT_TRUE(server_.reply(std::string(4097, 'x')));
  ASSERT_TRUE(server_.reply("after"));
  ASSERT_TRUE(client.waitForOutput("Received: after\n"));
  client.closeInput();
  EXPECT_EQ(client.waitForExit(), 0);
  const std::string error = "Error receiving: recv: Message too long (4097 bytes)";
  expectTimeStamped(client.err, error);
  EXPECT_EQ(client.out, connected(local()) + "\rReceived: " + fits + "\ntes_lg> " +
                            "\rReceived: after\ntes_lg> ");
  EXPECT_EQ(log(), "Connected to UDP server at " + local() + "\nSent: version\nReceived: " + fits +
                       "\n" + error + "\nReceived: after\n");
}

// The console pipe is closed, so printing the reply cannot succeed; the client must still send the
// next line and exit with 0 when input ends.
TEST_F(Client, AConsoleWithoutReaderDoesNotEndTheClient) {
  auto& client = startAt(local());
  EXPECT_EQ(server_.receive(), "version");
  ASSERT_TRUE(client.waitForOutput(connected(local())));
  client.closeOutput();
  ASSERT_TRUE(server_.reply("into a closed pipe"));
  client.type("still here\n");
  EXPECT_EQ(server_.receive(), "still here");
  client.closeInput();
  EXPECT_EQ(client.waitForExit(), 0);
}

// The usage names the program as it was invoked, which here is the full path of the built client.
TEST_F(Client, HelpAndBadCommandLinesEndBeforeAnythingElse) {
  const std::string usage = std::string("Usage of ") + TES_LG_CL_PATH +
                            ":\n  -addr string\n    \tserver address (format: ip:port)\n"
                            "  -config string\n    \tpath to config file\n"
                            "  -escaped\n    \twith -pipe: un-escape each line first (\\\\ for "
                            "a backslash, \\xNN for any byte)\n"
                            "  -idle duration\n    \twith -watch: ask for the version again "
                            "after this long without a datagram (default 30s)\n"
                            "  -log string\n    \tlog file, in place of client_log.log "
                            "(requests and -watch log only with it)\n"
                            "  -pipe\n    \tsend the lines of standard input as requests, "
                            "printing each reply in their order\n"
                            "  -timeout duration\n    \thow long to wait for the reply to each "
                            "request (default 2s)\n"
                            "  -watch\n    \tprint every datagram that arrives, one escaped line "
                            "each\n"
                            "  -window int\n    \twith -pipe: at most this many requests in "
                            "flight (1 to 1024) (default 64)\n";
  const std::string version = "tes_lg_cl Version 1.4\n";
  // The usage and the version asked for go to standard output; an error and the usage after it
  // to standard error.
  const std::vector<std::tuple<std::vector<std::string>, int, std::string, std::string>> cases = {
      {{"-help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--h=1", "-addr", local()}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"-addr", local(), "-log", "pipe.log", "-pipe", "--version"}, 0, version, ""},
      {{"-addr", local(), "-watch", "-version", "-help"}, 0, version, ""},
      {{"-log", "dialogue.log", "-help", "-version"}, 0, usage, ""},
      {{"-Addr", local()}, 2, "", "flag provided but not defined: -Addr\n" + usage},
      {{"-config"}, 2, "", "flag needs an argument: -config\n" + usage},
      {{"---addr", local()}, 2, "", "bad flag syntax: ---addr\n" + usage},
      {{"-colour", "--version"}, 2, "", "flag provided but not defined: -colour\n" + usage},
  };
  for (const auto& [args, status, out, err] : cases) {
    const std::string name = testing::PrintToString(args);
    auto& client = start(args);
    client.closeInput();
    EXPECT_EQ(client.waitForExit(), status) << name;
    EXPECT_EQ(client.out, out) << name;
    EXPECT_EQ(client.err, err) << name;
    // Nothing was started: no log, no history, no file of any kind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << name;
  }
  // No case sent anything, not even the version request.
  EXPECT_EQ(server_.drain(), std::vector<std::string>{});
}

// The usage or version asked for is the output of the run: when it cannot be written, the run
// fails and says why.
TEST_F(Client, HelpOrVersionThatCannotBeWrittenEndsWithStatusOne) {
  // Standard output goes to /dev/full so that writing the usage or version fails with "No space
  // left on device". The pipe is close-on-exec so that the client does not inherit its read end,
  // while the dup2 copy on standard error stays open.
  for (const std::string option : {"--help", "--version"}) {
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> storage;
    // Built before fork, so the child only calls functions that are safe between fork and exec.
    const auto argv = harness::argumentVector(TES_LG_CL_PATH, {option}, storage);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int full = ::open("/dev/full", O_WRONLY);
      if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0 ||
          ::chdir(dir_.path().c_str()) != 0) {
        ::_exit(127);
      }
      ::execv(TES_LG_CL_PATH, argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    // The write end was closed just above, so the read below ends once the child has exited.
    ASSERT_GT(pid, 0);
    // Reaped first (its one short line fits in the pipe), so the read below finds the end.
    const auto status = test_common::reapWithin(pid, harness::kPatience);
    // A child that does not exit in time is killed so that no process outlives the test.
    if (!status) test_common::killAndReap(pid);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    ASSERT_TRUE(status.has_value()) << option;
    // Exit status 1, unlike the 0 of a usage or version that could be written.
    EXPECT_EQ(test_common::shellStatus(*status), 1) << option;
    expectTimeStamped(text, "Error writing output: write: No space left on device");
  }
}

// One run that fails while starting: its arguments, what it reads, and what it must leave behind.
struct Fatal {
  std::vector<std::string> args;
  std::string input;  // typed, then the input ends
  std::string text;   // of the report
  std::string out;    // everything on standard output
  std::string log;    // "<missing>" when the log was never created
};

// Every case exits with 1 and one time-stamped line. A port out of range is found only when the
// address is resolved, after the log was created, so that log is empty; bad formats and unreadable
// config files fail before it, so no log appears. An empty config file fails even when -addr is
// given too. When input ends at the prompt, the report is "Error reading input".
TEST_F(Client, StartFailuresAreFatalReports) {
  const std::string prompt = "Enter server address (format ip:port): ";
  dir_.write("empty.conf", "");
  dir_.write("spaced.conf", "127.0.0.1: 2001\n");
  dir_.write("ipv6.conf", "[::1]:2001\n");
  const std::vector<Fatal> cases = {
      {{"-addr", "127.0.0.1:70000"},
       "",
       "Error resolving address:address 127.0.0.1:70000: invalid port",
       "",
       ""},
      {{"-addr", ":-1"}, "", "Error resolving address:address :-1: invalid port", "", ""},
      {{"-addr", "127.0.0.1"}, "", "Invalid address format", "", "<missing>"},
      {{"-addr", "::1:2001"}, "", "Invalid address format", "", "<missing>"},
      {{"-addr", "127.0.0.1:"}, "", "Invalid port", "", "<missing>"},
      {{"-config", "missing.conf"},
       "",
       "Error reading config file:open missing.conf: No such file or directory",
       "",
       "<missing>"},
      {{"-config", "empty.conf", "-addr", local()},
       "",
       "Invalid address format in config file",
       "",
       "<missing>"},
      {{"-config", "ipv6.conf"}, "", "Invalid address format in config file", "", "<missing>"},
      {{"-config", "spaced.conf"}, "", "Invalid port in config file", "", "<missing>"},
      {{}, "", "Error reading input", prompt, "<missing>"},
      {{"-addr="}, "\n", "Invalid address format", prompt, "<missing>"},
      {{}, "127.0.0.1:x\n", "Invalid port", prompt, "<missing>"},
  };
  for (const auto& c : cases) {
    // The name reported for a case: its last argument, or what was typed when there are no
    // arguments.
    const std::string name = c.args.empty() ? c.input : c.args.back();
    auto& client = start(c.args);
    client.type(c.input);
    client.closeInput();
    EXPECT_EQ(client.waitForExit(), 1) << name;
    expectTimeStamped(client.err, c.text);
    EXPECT_EQ(client.out, c.out) << name;
    EXPECT_EQ(log(), c.log) << name;
    // Removed so that the next case can tell an empty log from none.
    std::filesystem::remove(dir_.path() / "client_log.log");
  }
  EXPECT_EQ(server_.drain(), std::vector<std::string>{});
}

// A directory where the log should be makes the open fail; nothing is sent to the server.
TEST_F(Client, ALogThatCannotBeCreatedIsFatal) {
  std::filesystem::create_directory(dir_.path() / "client_log.log");
  auto& client = startAt(local());
  EXPECT_EQ(client.waitForExit(), 1);
  expectTimeStamped(client.err, "Error creating log file:open client_log.log: Is a directory");
  EXPECT_EQ(client.out, "");
  EXPECT_EQ(server_.drain(), std::vector<std::string>{});
}

// In a working directory anyone may write (mode 1777), client_log.log planted by another user:
// a link to root's file (the client run as root) or a FIFO. Refused at once, in the same words
// as any log that cannot be created; the link's target keeps its bytes, mode and owner.
TEST_F(Client, APlantedLogIsRefusedAndNeverWrittenThrough) {
  // The working directory becomes writable by anyone, with the sticky bit.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  // The link target lives in a separate directory, so only the planted name is in the shared one.
  const TempDir own;
  const std::string victim = own.write("victim", "root's own bytes\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string logPath = dir_.file("client_log.log");
  const struct {
    const char* name;
    bool needsRoot;
    const char* reason;
  } cases[] = {
      {"a FIFO", false, "not a regular file"},
      {"another user's link", true,
       "a symbolic link of another user in a directory others may write, not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a link to another owner takes root, so without root that case is skipped with a note.
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped " << c.name << ": planting another user's link needs root\n";
      continue;
    }
    if (c.needsRoot) {
      ASSERT_EQ(::symlink(victim.c_str(), logPath.c_str()), 0);
      // The link is given an owner other than the client's user.
      ASSERT_EQ(::lchown(logPath.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::mkfifo(logPath.c_str(), 0666), 0);
    }
    auto& client = startAt(local());
    EXPECT_EQ(client.waitForExit(), 1);
    expectTimeStamped(client.err,
                      std::string("Error creating log file:open client_log.log: ") + c.reason);
    EXPECT_EQ(client.out, "");
    // The target keeps its bytes, its 0600 mode and its owner, so the client neither wrote through
    // the link nor changed it.
    EXPECT_EQ(own.read("victim"), "root's own bytes\n");
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Removed so the next case can plant its own file under the same name.
    ASSERT_EQ(::unlink(logPath.c_str()), 0);
  }
  EXPECT_EQ(server_.drain(), std::vector<std::string>{});
}

}  // namespace
