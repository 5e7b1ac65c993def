// The built client on a pseudo-terminal, where it edits lines with readline: what the screen
// shows when a datagram arrives while a line is being typed, the history and its file, and the
// terminal's mode after every way out. The test plays the server on 127.0.0.1 and gives the
// client its own HOME; the screen is read through a small terminal model.
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "client_harness.h"
#include "temp_dir.h"
#include "terminal_harness.h"

namespace {

using harness::FakeServer;
using harness::TerminalClient;

constexpr std::string_view kUp = "\x1B[A";

bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class Terminal : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(home()); }

  TerminalClient& start(const std::vector<std::string>& args,
                        TerminalClient::Output output = TerminalClient::Output::terminal) {
    client_.reset();
    client_.emplace(TES_LG_CL_PATH, args, dir_.path(), environment_, output);
    EXPECT_TRUE(client_->started());
    return *client_;
  }
  // Started with -addr; the server has answered the version request, and the prompt is up.
  TerminalClient& startTalking() {
    auto& client = start({"-addr", local()});
    EXPECT_EQ(server_.receive(), "version");
    EXPECT_TRUE(server_.reply("tessaline 1.4"));
    EXPECT_TRUE(client.waitFor([](const ScreenModel& s) {
      return s.lineAbove() == "Received: tessaline 1.4" && s.cursorLine() == "tes_lg>";
    })) << client.screen.dump();
    return client;
  }
  // Types `line` and Enter; the server receives it and the next prompt is up.
  void send(TerminalClient& client, const std::string& line) {
    client.type(line + "\r");
    EXPECT_EQ(server_.receive(), line);
    EXPECT_TRUE(waitForNextPrompt(client, line)) << client.screen.dump();
  }
  // Waits until `line` stands finished behind a prompt and a new prompt is drawn below it (the
  // editor is ready for keys again).
  static bool waitForNextPrompt(TerminalClient& client, const std::string& line) {
    const std::string finished = "tes_lg> " + line;
    const std::string shown = finished.substr(0, finished.find_last_not_of(" \t") + 1);
    return client.waitFor([&](const ScreenModel& s) {
      return s.lineAbove() == shown && s.cursorLine() == "tes_lg>" && s.cursorColumn() == 8;
    });
  }

  std::string local() const { return "127.0.0.1:" + server_.portText(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path historyFile() const { return home() / ".tes_lg_cl_history"; }

  TempDir dir_;
  FakeServer server_;
  std::map<std::string, std::optional<std::string>> environment_{
      {"HOME", home().string()},
      {"TERM", "xterm"},
      {"INPUTRC", "/dev/null"},  // readline's defaults, whatever the machine's inputrc says
      {"TES_LG_CL_HISTFILE", std::nullopt}};
  std::optional<TerminalClient> client_;
};

TEST_F(Terminal, ANoticeIsDrawnAboveTheLineBeingTyped) {
  auto& client = start({});  // the address prompt is edited too
  ASSERT_TRUE(client.waitForCursorLine("Enter server address (format ip:port): "));
  client.type(local() + "\r");
  EXPECT_EQ(server_.receive(), "version");
  ASSERT_TRUE(client.waitForCursorLine("tes_lg> ")) << client.screen.dump();
  EXPECT_EQ(client.screen.lineAbove(), "Connected to UDP server at " + local());

  client.type("hello wor");
  ASSERT_TRUE(client.waitForCursorLine("tes_lg> hello wor")) << client.screen.dump();
  ASSERT_TRUE(server_.reply("127.0.0.1 set value for x\x1B[2J"));
  // The notice on a line of its own (escaped), the typed text drawn again below it with the
  // cursor where it was.
  ASSERT_TRUE(client.waitFor([](const ScreenModel& s) {
    return s.lineAbove() == "Received: 127.0.0.1 set value for x\\x1b[2J" &&
           s.cursorLine() == "tes_lg> hello wor" && s.cursorColumn() == 17;
  })) << client.screen.dump();

  client.type("ld\r");
  EXPECT_EQ(server_.receive(), "hello world");
  ASSERT_TRUE(waitForNextPrompt(client, "hello world"));
  client.type("/exit\r");
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(client.screen.lineAbove(), "Closing connection.") << client.screen.dump();
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(dir_.read("client_log.log"), "Connected to UDP server at " + local() +
                                             "\nSent: version\n"
                                             "Received: 127.0.0.1 set value for x\\x1b[2J\n"
                                             "Sent: hello world\n"
                                             "Exiting client.\n");
}

TEST_F(Terminal, UpRecallsEarlierLinesAlsoAfterARestart) {
  {
    auto& client = startTalking();
    send(client, "first");
    send(client, "first");  // a repeat: not stored again
    client.type(" \t\r");   // a blank line: neither sent nor stored
    ASSERT_TRUE(waitForNextPrompt(client, "")) << client.screen.dump();
    send(client, "second");
    client.type(kUp);
    ASSERT_TRUE(client.waitForCursorLine("tes_lg> second")) << client.screen.dump();
    client.type(kUp);
    ASSERT_TRUE(client.waitForCursorLine("tes_lg> first")) << client.screen.dump();
    client.type("\r");
    EXPECT_EQ(server_.receive(), "first");
    ASSERT_TRUE(waitForNextPrompt(client, "first"));
    client.type("/Exit\r");  // the exit command is not stored
    ASSERT_TRUE(client.waitForExit());
    EXPECT_EQ(client.err, "");
  }
  EXPECT_EQ(dir_.read("home/.tes_lg_cl_history"), "first\nsecond\nfirst\n");
  struct stat file {};
  ASSERT_EQ(::stat(historyFile().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  auto& client = startTalking();
  client.type(kUp);
  ASSERT_TRUE(client.waitForCursorLine("tes_lg> first")) << client.screen.dump();
  client.type(kUp);
  ASSERT_TRUE(client.waitForCursorLine("tes_lg> second")) << client.screen.dump();
  client.type("\r");
  EXPECT_EQ(server_.receive(), "second");
  ASSERT_TRUE(waitForNextPrompt(client, "second"));
  client.type("\x04");
  ASSERT_TRUE(client.waitForExit());
  EXPECT_EQ(dir_.read("home/.tes_lg_cl_history"), "first\nsecond\nfirst\nsecond\n");
}

TEST_F(Terminal, AHistoryFileThatCannotBeWrittenIsReportedOnce) {
  const auto unwritable = dir_.path() / "no such directory" / "history";
  environment_["TES_LG_CL_HISTFILE"] = unwritable.string();
  auto& client = startTalking();
  send(client, "one");
  send(client, "two");
  client.type("/exit\r");
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  ASSERT_GE(client.err.size(), 20u);
  EXPECT_TRUE(std::regex_match(client.err.substr(0, 20), stamp)) << client.err;
  EXPECT_EQ(client.err.substr(20), "Error writing history file:write " + unwritable.string() +
                                       ": No such file or directory\n");
}

struct WayOut {
  std::string name;
  std::string keys;  // typed at the prompt
  int signal;        // then sent to the client, when not 0
  int endedBy;       // the signal that ends the client, 0 for a normal exit with status 0
};

TEST_F(Terminal, EveryWayOutLeavesTheTerminalAsItWasFound) {
  const std::vector<WayOut> cases = {
      {"/exit", "/exit\r", 0, 0},
      {"Ctrl-D", "\x04", 0, 0},
      {"Ctrl-C", "half typed\x03", 0, SIGINT},
      {"SIGTERM", "half typed", SIGTERM, SIGTERM},
      {"SIGHUP", "half typed", SIGHUP, SIGHUP},
  };
  for (const auto& c : cases) {
    auto& client = start({"-addr", local()});
    const auto before = client.attributes();
    ASSERT_TRUE(before);
    ASSERT_TRUE(client.waitForCursorLine("tes_lg> ")) << c.name;
    EXPECT_EQ(server_.receive(), "version") << c.name;
    const auto editing = client.attributes();
    ASSERT_TRUE(editing);
    EXPECT_FALSE(sameAttributes(*before, *editing)) << c.name << ": the editor's mode is on";
    client.type(c.keys);
    if (c.signal != 0) {
      ASSERT_TRUE(client.waitForCursorLine("tes_lg> " + c.keys)) << c.name;
      ::kill(client.pid(), c.signal);
    }
    const auto status = client.waitForExit();
    ASSERT_TRUE(status) << c.name;
    if (c.endedBy == 0) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.endedBy) << c.name;
    }
    const auto after = client.attributes();
    ASSERT_TRUE(after);
    EXPECT_TRUE(sameAttributes(*before, *after)) << c.name;
    EXPECT_EQ(client.err, "") << c.name;
  }
}

TEST_F(Terminal, AFatalReportAfterTheAddressPromptLeavesTheTerminalAsItWasFound) {
  auto& client = start({});
  const auto before = client.attributes();
  ASSERT_TRUE(client.waitForCursorLine("Enter server address (format ip:port): "));
  client.type("127.0.0.1:x\r");
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(client.err.find(" Invalid port\n"), std::string::npos) << client.err;
  const auto after = client.attributes();
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(sameAttributes(*before, *after));
}

TEST_F(Terminal, OutputOnAPipeKeepsThePlainConsole) {
  auto& client = start({"-addr", local()}, TerminalClient::Output::pipe);
  EXPECT_EQ(server_.receive(), "version");
  const std::string connected = "Connected to UDP server at " + local() + "\ntes_lg> ";
  ASSERT_TRUE(client.waitForPiped(connected));
  ASSERT_TRUE(server_.reply("tessaline 1.4"));
  ASSERT_TRUE(client.waitForPiped("1.4\ntes_lg> "));
  client.type("hello\r");  // the terminal in its own mode turns CR into LF
  EXPECT_EQ(server_.receive(), "hello");
  client.type("/exit\r");
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(client.piped, connected + "\rReceived: tessaline 1.4\ntes_lg> Closing connection.\n");
  EXPECT_EQ(std::filesystem::exists(historyFile()), false);
}

}  // namespace
