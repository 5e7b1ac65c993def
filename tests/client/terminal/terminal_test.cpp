// The built client on a pseudo-terminal, where it edits lines with readline: what the screen
// shows when a datagram arrives while a line is being typed, the history and its file, and the
// terminal's mode after every way out. The test plays the server on 127.0.0.1 and gives the
// client its own HOME; the screen is read through a small terminal model.
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>

#include "common/client_harness.h"
#include "common/temp_dir.h"
#include "common/terminal_harness.h"

namespace {

using harness::FakeServer;
using harness::TerminalClient;
using std::chrono::milliseconds;
using test_common::TempDir;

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
    client_->screen.setUtf8(utf8Screen_);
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
  bool utf8Screen_ = false;  // whether the terminal draws UTF-8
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

// The paste, as the terminal hands it over, faster than the client sends it.
std::string pasteOf(const std::string& prefix, int lines) {
  std::string keys;
  for (int i = 0; i < lines; ++i) keys += prefix + std::to_string(i) + "=v\r";
  return keys;
}

// The lines of `text`, one per LF.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string numberedLines(const std::string& prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

TEST_F(Terminal, AHistoryLinkWithARelativeTargetIsCutWhereItPoints) {
  // history/link -> real, and a file named real in the client's working directory.
  std::filesystem::create_directory(dir_.path() / "history");
  dir_.write("history/real", numberedLines("old", 1000));
  std::filesystem::create_symlink("real", dir_.path() / "history" / "link");
  dir_.write("real", "not the history\n");
  environment_["TES_LG_CL_HISTFILE"] = (dir_.path() / "history" / "link").string();
  auto& client = startTalking();
  send(client, "new0");
  send(client, "new1");
  client.type("/exit\r");
  ASSERT_TRUE(client.waitForExit());
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(dir_.read("real"), "not the history\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "history" / "link"));
  EXPECT_EQ(dir_.read("history/real"),
            numberedLines("old", 1000).substr(std::string("old0\nold1\n").size()) + "new0\nnew1\n");
}

TEST_F(Terminal, ADeviceAsHistoryFileTurnsTheHistoryOffSilently) {
  environment_["TES_LG_CL_HISTFILE"] = "/dev/null";
  auto& client = startTalking();
  send(client, "one");
  client.type("/exit\r");
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(client.err, "");
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode));
}

// A directory anyone may write (mode 1777), where another user (65534) planted a link to root's
// file; the client, run as root, must not write through it.
class PlantedHistory {
 public:
  static constexpr std::string_view kVictimText = "root's own bytes\n";

  explicit PlantedHistory(const TempDir& own) : victim_(own.file("victim")) {
    EXPECT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
    std::ofstream(victim_) << kVictimText;
    EXPECT_EQ(::chmod(victim_.c_str(), 0600), 0);
  }
  std::string plantLink(const std::string& name) const {
    const std::string path = shared_.file(name);
    EXPECT_EQ(::symlink(victim_.c_str(), path.c_str()), 0);
    EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    return path;
  }
  std::string file(const std::string& name) const { return shared_.file(name); }
  void expectVictimUntouched() const {
    struct stat info {};
    ASSERT_EQ(::stat(victim_.c_str(), &info), 0);
    std::ifstream in(victim_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kVictimText);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
  }

 private:
  TempDir shared_;
  std::string victim_;
};

TEST_F(Terminal, AHistoryLinkPlantedByAnotherUserIsReportedAndNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link (lchown) needs root";
  const PlantedHistory planted(dir_);
  const std::string history = planted.plantLink("history");
  environment_["TES_LG_CL_HISTFILE"] = history;
  auto& client = startTalking();
  send(client, "one");
  client.type("/exit\r");
  const auto status = client.waitForExit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  ASSERT_GE(client.err.size(), 20u) << client.err;
  EXPECT_TRUE(std::regex_match(client.err.substr(0, 20), stamp)) << client.err;
  EXPECT_EQ(client.err.substr(20),
            "Error reading history file:open " + history +
                ": a symbolic link of another user in a directory others may write, not "
                "followed\n");
  planted.expectVictimUntouched();
}

// The cut of a full history goes through PATH.tmp: a link planted there is removed, not
// written through.
TEST_F(Terminal, TheHistoryCutNeverWritesThroughALinkAtItsTemporaryName) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link (lchown) needs root";
  const PlantedHistory planted(dir_);
  const std::string history = planted.file("history");
  std::ofstream(history) << numberedLines("old", 1000);
  planted.plantLink("history.tmp");
  environment_["TES_LG_CL_HISTFILE"] = history;
  auto& client = startTalking();
  send(client, "new0");
  client.type("/exit\r");
  ASSERT_TRUE(client.waitForExit());
  EXPECT_EQ(client.err, "");
  std::ifstream in(history);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            numberedLines("old", 1000).substr(std::string("old0\n").size()) + "new0\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(history + ".tmp")));
  planted.expectVictimUntouched();
}

// Two clients paste into one full history file at the same time: each of their lines is
// appended and the file cut to 1,000 lines, by turns, so that no line of either is lost.
TEST_F(Terminal, TwoClientsSharingAHistoryFileLoseNoLine) {
  constexpr int kLines = 300;
  dir_.write("shared_history", numberedLines("old", 1000));
  environment_["TES_LG_CL_HISTFILE"] = (dir_.path() / "shared_history").string();
  FakeServer otherServer;
  auto& first = startTalking();
  TerminalClient second(TES_LG_CL_PATH, {"-addr", "127.0.0.1:" + otherServer.portText()},
                        dir_.path(), environment_);
  ASSERT_EQ(otherServer.receive(), "version");
  ASSERT_TRUE(second.waitForCursorLine("tes_lg> "));
  const std::string pasteA = pasteOf("a", kLines), pasteB = pasteOf("b", kLines);
  std::string_view leftA = pasteA, leftB = pasteB;
  std::size_t sentA = 0, sentB = 0;
  const auto deadline = harness::Clock::now() + std::chrono::seconds(30);
  while ((sentA < kLines || sentB < kLines) && harness::Clock::now() < deadline) {
    first.typeSome(leftA, milliseconds{1});
    second.typeSome(leftB, milliseconds{1});
    sentA += server_.drain().size();
    sentB += otherServer.drain().size();
  }
  ASSERT_EQ(sentA, static_cast<std::size_t>(kLines));
  ASSERT_EQ(sentB, static_cast<std::size_t>(kLines));
  for (auto* client : {&first, &second}) {
    client->type("/exit\r");
    ASSERT_TRUE(client->waitForExit());
    EXPECT_EQ(client->err, "");
  }
  const auto kept = linesOf(dir_.read("shared_history"));
  EXPECT_EQ(kept.size(), 1000u);
  // Each client's lines all there, in the order typed.
  for (const std::string prefix : {"a", "b"}) {
    std::vector<std::string> theirs;
    for (const auto& line : kept) {
      if (line.rfind(prefix, 0) == 0) theirs.push_back(line);
    }
    ASSERT_EQ(theirs.size(), static_cast<std::size_t>(kLines)) << prefix;
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(theirs[i], prefix + std::to_string(i) + "=v");
  }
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
      {"Ctrl-\\", "half typed\x1C", 0, SIGQUIT},
      {"SIGALRM", "half typed", SIGALRM, SIGALRM},
      {"SIGUSR1", "half typed", SIGUSR1, SIGUSR1},
      {"SIGUSR2", "half typed", SIGUSR2, SIGUSR2},
      {"SIGPROF", "half typed", SIGPROF, SIGPROF},
      {"SIGVTALRM", "half typed", SIGVTALRM, SIGVTALRM},
      {"SIGXCPU", "half typed", SIGXCPU, SIGXCPU},
      {"SIGXFSZ", "half typed", SIGXFSZ, SIGXFSZ},
      {"SIGIO", "half typed", SIGIO, SIGIO},
      {"SIGPWR", "half typed", SIGPWR, SIGPWR},
      {"SIGRTMIN", "half typed", SIGRTMIN, SIGRTMIN},
  };
  for (const auto& c : cases) {
    auto& client = start({"-addr", local()});
    const auto before = client.foundAttributes();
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

// Whether this machine has the locale `name` (en_US.UTF-8 is generated only on request).
bool haveLocale(const char* name) {
  const locale_t found = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (found == static_cast<locale_t>(nullptr)) return false;
  ::freelocale(found);
  return true;
}

TEST_F(Terminal, TheBytesTypedAreTheBytesSentInEveryLocale) {
  struct Locale {
    const char* name;  // LANG, nullptr for unset
    bool utf8;         // whether the editor edits UTF-8 characters there
  };
  struct Keys {
    std::string name;
    std::vector<std::string> typed;  // typed one after the other, each drawn before the next
    std::string sentUtf8;            // what reaches the server in a UTF-8 locale
    std::string sentBytes;           // and where a character is a byte
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Keys> keys = {
      {"two bytes", {"\xC3\xA9=2\r"}, "\xC3\xA9=2", "\xC3\xA9=2"},
      {"one key, then more", {"\xC3\xB6", "k=v\r"}, "\xC3\xB6k=v", "\xC3\xB6k=v"},
      {"three bytes first", {euro + "=3\r"}, euro + "=3", euro + "=3"},
      // Backspace takes a whole character where the locale says what one is.
      {"Backspace",
       {euro, "\x7F", "b=1\r"},
       "b=1",
       "\xE2\x82"
       "b=1"},
      // Bytes that are no UTF-8 are sent as they are, and drawn as they are, one column each.
      {"not UTF-8", {"\xFF\x80=1\r"}, "\xFF\x80=1", "\xFF\x80=1"},
  };
  const std::vector<Locale> locales = {
      {nullptr, false}, {"C", false}, {"C.UTF-8", true}, {"en_US.UTF-8", true}};
  for (const auto& locale : locales) {
    const std::string where = locale.name != nullptr ? locale.name : "LANG unset";
    if (locale.name != nullptr && !haveLocale(locale.name)) {
      std::cout << "[  SKIPPED ] " << where << ": not installed\n";
      continue;
    }
    environment_["LANG"] =
        locale.name != nullptr ? std::optional<std::string>(locale.name) : std::nullopt;
    environment_["LC_ALL"] = std::nullopt;
    environment_["LC_CTYPE"] = std::nullopt;
    utf8Screen_ = locale.utf8;
    auto& client = startTalking();
    for (const auto& k : keys) {
      for (const auto& typed : k.typed) {
        const std::string before = client.drawn;
        client.type(typed);
        // Each key is drawn before the next is typed, so that readline sees them apart.
        ASSERT_TRUE(client.waitFor([&](const ScreenModel&) { return client.drawn != before; }))
            << where << ", " << k.name;
      }
      const std::string& sent = locale.utf8 ? k.sentUtf8 : k.sentBytes;
      EXPECT_EQ(server_.receive(), sent) << where << ", " << k.name;
      EXPECT_TRUE(waitForNextPrompt(client, sent)) << where << ", " << k.name << "\n"
                                                   << client.screen.dump();
    }
    client.type("/exit\r");
    ASSERT_TRUE(client.waitForExit()) << where;
    EXPECT_EQ(client.err, "") << where;
  }
}

// Lines typed ahead of the dialogue, as a macro or a paste does: every line is sent, in order,
// behind a prompt of its own, and the client goes on as before.
TEST_F(Terminal, EveryLineOfAMacroIsSentInOrder) {
  struct Macro {
    std::string name;
    std::string inputrc;            // the key bindings file, empty for readline's defaults
    std::vector<std::string> keys;  // typed one by one
    std::vector<std::string> sent;
    std::string standing;  // left on the line, not sent
  };
  const std::vector<Macro> macros = {
      // Defined with C-x ( and C-x ), run with C-x e: k5 Enter k6 once typed and once run.
      {"keyboard macro",
       "",
       {"\x18(", "k", "5", "\r", "k", "6", "\x18)", "\r",
        "\x18"
        "e"},
       {"k5", "k6", "k5"},
       "k6"},
      {"inputrc macro", "\"\\C-xm\": \"k1\\rk2\\r\"\n", {"\x18m"}, {"k1", "k2"}, ""},
  };
  for (const auto& m : macros) {
    if (!m.inputrc.empty()) environment_["INPUTRC"] = dir_.write("inputrc", m.inputrc);
    auto& client = startTalking();
    ASSERT_TRUE(client.typeOneByOne(m.keys)) << m.name;
    for (const auto& line : m.sent) EXPECT_EQ(server_.receive(), line) << m.name;
    const std::string standing = m.standing.empty() ? "tes_lg>" : "tes_lg> " + m.standing;
    ASSERT_TRUE(client.waitForCursorLine("tes_lg> " + m.standing)) << m.name << "\n"
                                                                   << client.screen.dump();
    ASSERT_TRUE(server_.reply("after the macro"));
    ASSERT_TRUE(client.waitFor([&](const ScreenModel& s) {
      return s.lineAbove() == "Received: after the macro" && s.cursorLine() == standing;
    })) << m.name
        << "\n"
        << client.screen.dump();
    client.type("\x15/exit\r");  // Ctrl-U first
    const auto status = client.waitForExit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << m.name;
    EXPECT_EQ(server_.drain(), std::vector<std::string>{}) << m.name;
    environment_["INPUTRC"] = "/dev/null";
  }
}

TEST_F(Terminal, APasteIsSentLineByLineAndTheTerminalEchoesNothing) {
  constexpr int kLines = 2000;
  environment_["TES_LG_CL_HISTFILE"] = "";
  auto& client = startTalking();
  const std::string paste = pasteOf("p", kLines);
  std::string_view left = paste;
  std::vector<std::string> sent;
  const auto deadline = harness::Clock::now() + std::chrono::seconds(30);
  while ((!left.empty() || sent.size() < kLines) && harness::Clock::now() < deadline) {
    // Typed well ahead of the client, but not so far ahead of this test's reading of the
    // datagrams that its socket's receive buffer overflows and drops some.
    const auto typed = static_cast<std::size_t>(std::count(paste.data(), left.data(), '\n'));
    std::string_view none;
    client.typeSome(typed < sent.size() + 50 ? left : none);
    for (auto& datagram : server_.drain()) sent.push_back(std::move(datagram));
  }
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(sent[i], "p" + std::to_string(i) + "=v") << i;
  ASSERT_TRUE(waitForNextPrompt(client, "p" + std::to_string(kLines - 1) + "=v"));
  // Every row the client drew, those scrolled off included, is a prompt with its whole line.
  std::vector<std::string> rows = client.screen.scrolledOff();
  for (int r = 0; r < harness::kRows; ++r) rows.push_back(client.screen.row(r));
  const auto first = std::find(rows.begin(), rows.end(), "tes_lg> p0=v");
  ASSERT_NE(first, rows.end()) << client.screen.dump();
  int next = 0;
  for (auto row = first; row != rows.end(); ++row) {
    if (next < kLines) {
      ASSERT_EQ(*row, "tes_lg> p" + std::to_string(next) + "=v") << "row " << row - rows.begin();
      ++next;
    } else {
      ASSERT_TRUE(*row == "tes_lg>" || row->empty()) << *row;
    }
  }
  client.type("/exit\r");
  ASSERT_TRUE(client.waitForExit());
  EXPECT_EQ(client.err, "");
}

TEST_F(Terminal, AFatalReportAfterTheAddressPromptLeavesTheTerminalAsItWasFound) {
  auto& client = start({});
  const auto before = client.foundAttributes();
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
