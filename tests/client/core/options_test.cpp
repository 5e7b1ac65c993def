// Option rules of the client's command line: values, stops, overrides, help, the version and
// every error text with the usage text that follows it.
#include "core/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace {

// The exact text expected: options sorted by name, each with its value kind except booleans, its
// description on the next line after four spaces and a tab, and its default in parentheses. The
// C++ escapes make the printed text show two backslashes and \xNN.
const std::string kUsage =
    "Usage of ./tes_lg_cl:\n"
    "  -addr string\n"
    "    \tserver address (format: ip:port)\n"
    "  -config string\n"
    "    \tpath to config file\n"
    "  -escaped\n"
    "    \twith -pipe: un-escape each line first (\\\\ for a backslash, \\xNN for any byte)\n"
    "  -idle duration\n"
    "    \twith -watch: ask for the version again after this long without a datagram (default "
    "30s)\n"
    "  -log string\n"
    "    \tlog file, in place of client_log.log (requests and -watch log only with it)\n"
    "  -pipe\n"
    "    \tsend the lines of standard input as requests, printing each reply in their order\n"
    "  -timeout duration\n"
    "    \thow long to wait for the reply to each request (default 2s)\n"
    "  -watch\n"
    "    \tprint every datagram that arrives, one escaped line each\n"
    "  -window int\n"
    "    \twith -pipe: at most this many requests in flight (1 to 1024) (default 64)\n";

// The program name is put in front as the first argument, so the cases list only what follows it;
// args is a copy, so the case itself is left unchanged.
auto parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "./tes_lg_cl");
  return parseOptions(args);
}

// Only the first line depends on the name it is given: everything from the first newline on is the
// same for both names.
TEST(UsageText, ListsTheOptionsInByteOrderUnderTheNameAsInvoked) {
  EXPECT_EQ(usageText("./tes_lg_cl"), kUsage);
  EXPECT_EQ(usageText("/usr/bin/x"), "Usage of /usr/bin/x:" + kUsage.substr(kUsage.find('\n')));
}

// The requests default to empty, so most cases give only the expected address and config file.
struct Parsed {
  std::vector<std::string_view> args;
  std::string addr;
  std::string config;
  std::vector<std::string> requests = {};
};

// One or two dashes, a value after "=" or as the next argument, and a split only at the first "="
// (so "-addr=a=b" gives "a=b"); a repeated option keeps its last value.
TEST(ParseOptions, AcceptedCommandLines) {
  const std::vector<Parsed> cases = {
      {{}, "", ""},
      {{"-addr", "10.0.0.2:2001"}, "10.0.0.2:2001", ""},
      {{"--addr", "a:1"}, "a:1", ""},
      {{"-addr=a:1"}, "a:1", ""},
      {{"--addr=a:1"}, "a:1", ""},
      {{"-addr=a=b"}, "a=b", ""},
      {{"-addr="}, "", ""},
      {{"-addr", "-config"}, "-config", ""},  // the next argument is the value, dash or not
      {{"-addr", ""}, "", ""},
      {{"-config", "c.txt", "-addr", "a:1"}, "a:1", "c.txt"},
      {{"-addr", "a:1", "-addr", "b:2"}, "b:2", ""},  // later occurrence wins
      {{"-addr", "a:1", "-addr="}, "", ""},
      // Parsing stops at a non-option, "-" alone, an empty argument, or after "--"; the rest
      // are the requests.
      {{"-addr", "a:1", "rest", "-config", "c"}, "a:1", "", {"rest", "-config", "c"}},
      {{"-addr", "a:1", "-", "-config", "c"}, "a:1", "", {"-", "-config", "c"}},
      {{"-addr", "a:1", "", "-config", "c"}, "a:1", "", {"", "-config", "c"}},
      {{"--", "-config", "c"}, "", "", {"-config", "c"}},
      {{"-addr", "a:1", "--", "-bogus"}, "a:1", "", {"-bogus"}},
      {{"-addr", "a:1", "--"}, "a:1", ""},
      {{"-addr", "a:1", "colour", "colour=blue"}, "a:1", "", {"colour", "colour=blue"}},
      // Once they have stopped, -help and -version are requests like any other text.
      {{"-addr", "a:1", "--", "--version"}, "a:1", "", {"--version"}},
      {{"-addr", "a:1", "colour", "-help"}, "a:1", "", {"colour", "-help"}},
      {{"-addr", "-version"}, "-version", ""},  // the value of -addr
  };
  // An ASSERT failure leaves the whole test, so the dereferences below never meet a refused
  // command line.
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_TRUE(options.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(options->addr, c.addr) << testing::PrintToString(c.args);
    EXPECT_EQ(options->config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(options->requests, c.requests) << testing::PrintToString(c.args);
  }
}

// Expected values of the script options for one command line; requests default to empty.
struct ParsedScript {
  std::vector<std::string_view> args;
  bool watch;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds idle;
  std::string log;
  std::vector<std::string> requests = {};
};

// Without the options, the timeout is 2s and the idle time 30s. A boolean takes spellings such as
// "false", "0" or "T" after "=", and the last occurrence wins, so "-watch -watch=0" ends up false.
TEST(ParseOptions, WatchTimeoutIdleAndLog) {
  using namespace std::chrono_literals;
  const std::vector<ParsedScript> cases = {
      {{}, false, 2s, 30s, ""},
      {{"-watch"}, true, 2s, 30s, ""},
      {{"--watch=false"}, false, 2s, 30s, ""},
      {{"-watch", "-watch=0"}, false, 2s, 30s, ""},
      {{"-watch=T"}, true, 2s, 30s, ""},
      // A boolean option takes its value only after "=": the next argument is a request.
      {{"-watch", "false"}, true, 2s, 30s, "", {"false"}},
      {{"-timeout", "500ms", "x"}, false, 500ms, 30s, "", {"x"}},
      {{"--timeout=1m30s", "-timeout", "1ns"}, false, 1ns, 30s, ""},
      {{"-idle", "1.5s", "-log=s.log"}, false, 2s, 1500ms, "s.log"},
      {{"-log", "-watch"}, false, 2s, 30s, "-watch"},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_TRUE(options.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(options->watch, c.watch) << testing::PrintToString(c.args);
    EXPECT_EQ(options->timeout, c.timeout) << testing::PrintToString(c.args);
    EXPECT_EQ(options->idle, c.idle) << testing::PrintToString(c.args);
    EXPECT_EQ(options->log, c.log) << testing::PrintToString(c.args);
    EXPECT_EQ(options->requests, c.requests) << testing::PrintToString(c.args);
  }
}

// The exit status, with 0 for help or version and 2 for an error, and the whole text written for
// it.
struct Refused {
  std::vector<std::string_view> args;
  int status;
  std::string text;
};

// Leading '+' and zeros are taken, and "064" is read as decimal 64.
TEST(ParseOptions, TheWindowIsAWholeNumberFromOneTo1024) {
  for (const auto& [text, window] : std::vector<std::pair<std::string_view, std::int64_t>>{
           {"1", 1}, {"+8", 8}, {"064", 64}, {"1024", 1024}}) {
    const auto options = parse({"-window", text});
    ASSERT_TRUE(options.has_value()) << text;
    EXPECT_EQ(options->window, window) << text;
  }
  // With no options the window is 64.
  EXPECT_EQ(parse({})->window, 64);
}

// Printed for -version exactly as below, newline included.
const std::string kVersion = "tes_lg_cl Version 1.4\n";

TEST(ParseOptions, HelpVersionAndErrorsEndWithTheirTextAndStatus) {
  // The error texts are compared byte for byte, and each error is followed by the full usage text.
  const std::vector<Refused> cases = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-help=yes"}, 0, kUsage},
      {{"-addr", "a:1", "-h", "-bogus"}, 0, kUsage},
      {{"-version"}, 0, kVersion},
      {{"--version"}, 0, kVersion},
      {{"-version=no"}, 0, kVersion},
      {{"-addr", "a:1", "-pipe", "--version", "-bogus"}, 0, kVersion},
      {{"-version", "-help"}, 0, kVersion},
      {{"--help", "--version"}, 0, kUsage},
      {{"-bogus", "-version"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-Version"}, 2, "flag provided but not defined: -Version\n" + kUsage},
      {{"-versions"}, 2, "flag provided but not defined: -versions\n" + kUsage},
      {{"-colour"}, 2, "flag provided but not defined: -colour\n" + kUsage},
      {{"--colour=red"}, 2, "flag provided but not defined: -colour\n" + kUsage},
      {{"-Addr", "a:1"}, 2, "flag provided but not defined: -Addr\n" + kUsage},
      {{"-addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
      {{"-config", "c", "--addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
      {{"---addr", "a:1"}, 2, "bad flag syntax: ---addr\n" + kUsage},
      {{"-=a:1"}, 2, "bad flag syntax: -=a:1\n" + kUsage},
      {{"--=x"}, 2, "bad flag syntax: --=x\n" + kUsage},
      {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-timeout"}, 2, "flag needs an argument: -timeout\n" + kUsage},
      {{"-timeout", "2"}, 2, "invalid value \"2\" for flag -timeout: parse error\n" + kUsage},
      {{"-timeout="}, 2, "invalid value \"\" for flag -timeout: parse error\n" + kUsage},
      {{"-idle", "1s\n\"\\\x1b"},
       2,
       "invalid value \"1s\\n\\\"\\\\\\x1b\" for flag -idle: parse error\n" + kUsage},
      {{"-timeout", "0"},
       2,
       "invalid value \"0\" for flag -timeout: not a positive duration\n" + kUsage},
      {{"-idle=-1s"},
       2,
       "invalid value \"-1s\" for flag -idle: not a positive duration\n" + kUsage},
      {{"-watch=yes"}, 2, "invalid boolean value \"yes\" for -watch: parse error\n" + kUsage},
      {{"-watch="}, 2, "invalid boolean value \"\" for -watch: parse error\n" + kUsage},
      {{"-window"}, 2, "flag needs an argument: -window\n" + kUsage},
      {{"-window", "0"}, 2, "invalid value \"0\" for flag -window: not from 1 to 1024\n" + kUsage},
      {{"-window=1025"},
       2,
       "invalid value \"1025\" for flag -window: not from 1 to 1024\n" + kUsage},
      {{"-window", "99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -window: parse error\n" + kUsage},
      {{"-window", "6 4"}, 2, "invalid value \"6 4\" for flag -window: parse error\n" + kUsage},
      {{"-window", "+"}, 2, "invalid value \"+\" for flag -window: parse error\n" + kUsage},
      {{"-pipe=2"}, 2, "invalid boolean value \"2\" for -pipe: parse error\n" + kUsage},
  };
  // Every case here must be refused; the status decides where the text goes, as checked on the
  // last line of the loop.
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_FALSE(options.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(options.error().status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(options.error().text, c.text) << testing::PrintToString(c.args);
    // What was asked for goes to standard output, an error to standard error.
    EXPECT_EQ(options.error().toStandardOutput, c.status == 0) << testing::PrintToString(c.args);
  }
}

// Every command line here parses; the mode is decided afterwards by chooseMode.
struct ModeCase {
  std::vector<std::string_view> args;
  std::optional<Mode> mode;  // nullopt: refused with `error` and the usage, status 2
  std::string error = {};
};

// Requests give oneShot, -watch gives watch, -pipe gives pipe, and otherwise the mode is dialogue.
// Dialogue alone may do without an address. An empty argument still counts as a request, while a
// bare "--" adds none. Switching -pipe and -escaped off again with "=0" and "=false" leaves a
// one-shot run.
TEST(ChooseMode, ScriptModesNeedAnAddressAndExcludeEachOther) {
  // Compared exactly, with "\n" and the usage text added after it.
  const std::string noAddress = "a server address is needed: give -addr HOST:PORT or -config FILE";
  const std::vector<ModeCase> cases = {
      {{}, Mode::dialogue},
      {{"-addr", "a:1", "-timeout", "1s", "-idle", "1s"}, Mode::dialogue},
      {{"-addr", "a:1", "--"}, Mode::dialogue},
      {{"-addr", "a:1", "colour"}, Mode::oneShot},
      {{"-config", "c", ""}, Mode::oneShot},
      {{"-addr", "a:1", "-watch"}, Mode::watch},
      {{"-config", "c", "-watch=true"}, Mode::watch},
      {{"colour"}, std::nullopt, noAddress},
      {{"-addr=", "colour"}, std::nullopt, noAddress},
      {{"-watch"}, std::nullopt, noAddress},
      {{"-addr", "a:1", "-watch", "colour"}, std::nullopt, "-watch takes no requests"},
      {{"-watch", "colour"}, std::nullopt, "-watch takes no requests"},
      {{"-addr", "a:1", "-pipe"}, Mode::pipe},
      {{"-config", "c", "-pipe", "-escaped", "-window", "1024", "--"}, Mode::pipe},
      {{"-pipe"}, std::nullopt, noAddress},
      {{"-addr", "a:1", "-pipe", "x"},
       std::nullopt,
       "-pipe takes no requests: it reads them from standard input"},
      {{"-addr", "a:1", "-pipe", "-watch"}, std::nullopt, "-pipe and -watch cannot be combined"},
      {{"-addr", "a:1", "-escaped"}, std::nullopt, "-escaped needs -pipe"},
      {{"-addr", "a:1", "-escaped", "-watch"}, std::nullopt, "-escaped needs -pipe"},
      {{"-addr", "a:1", "-pipe", "-escaped=false", "-pipe=0", "x"}, Mode::oneShot},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_TRUE(options.has_value()) << testing::PrintToString(c.args);
    // The name given here is the one the usage text in an error starts with.
    const auto mode = chooseMode(*options, "./tes_lg_cl");
    if (c.mode) {
      ASSERT_TRUE(mode.has_value()) << testing::PrintToString(c.args);
      EXPECT_EQ(*mode, *c.mode) << testing::PrintToString(c.args);
      // A case that expects a mode skips the error checks below.
      continue;
    }
    ASSERT_FALSE(mode.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(mode.error().status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(mode.error().text, c.error + "\n" + kUsage) << testing::PrintToString(c.args);
  }
}

}  // namespace
