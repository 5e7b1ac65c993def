// Option rules of the client's command line: values, stops, overrides, help and every error
// text with the usage text that follows it.
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The usage text as printed for the program name "./tes_lg_cl": -addr before -config, each with a
// tab-indented description. Refused cases expect it after their one-line error.
const std::string kUsage =
    "Usage of ./tes_lg_cl:\n"
    "  -addr string\n"
    "    \tserver address (format: ip:port)\n"
    "  -config string\n"
    "    \tpath to config file\n";

// Takes the arguments by value and puts the program name in front, so each case lists only what
// follows it while parseOptions still sees a whole command line.
auto parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "./tes_lg_cl");
  return parseOptions(args);
}

TEST(UsageText, ListsAddrThenConfigUnderTheNameAsInvoked) {
  EXPECT_EQ(usageText("./tes_lg_cl"), kUsage);
  // Only the first line depends on the name: cutting kUsage at its first newline keeps the rest,
  // so "/usr/bin/x" must change nothing else.
  EXPECT_EQ(usageText("/usr/bin/x"), "Usage of /usr/bin/x:" + kUsage.substr(kUsage.find('\n')));
}

struct Parsed {
  std::vector<std::string_view> args;
  std::string addr;
  std::string config;
};

TEST(ParseOptions, AcceptedCommandLines) {
  // One or two dashes parse alike, and a value splits at the first '='. Parsing stops at the first
  // non-option, a lone "-", an empty argument or a "--" (which is consumed), and everything after
  // the stop is ignored, even an unknown flag.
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
      {{"-addr", "a:1", "rest", "-config", "c"}, "a:1", ""},  // stops at a non-option
      {{"-addr", "a:1", "-", "-config", "c"}, "a:1", ""},     // "-" alone stops
      {{"-addr", "a:1", "", "-config", "c"}, "a:1", ""},      // empty argument stops
      {{"--", "-config", "c"}, "", ""},                       // "--" stops, consumed
      {{"-addr", "a:1", "--", "-bogus"}, "a:1", ""},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    // Asserting stops at the first refused line, before options-> is read from a result that holds
    // no value. The printed arguments name the case.
    ASSERT_TRUE(options.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(options->addr, c.addr) << testing::PrintToString(c.args);
    EXPECT_EQ(options->config, c.config) << testing::PrintToString(c.args);
  }
}

struct Refused {
  std::vector<std::string_view> args;
  int status;
  std::string text;
};

TEST(ParseOptions, HelpAndErrorsEndWithTheirTextAndStatus) {
  // Help ends with status 0 and the bare usage only when it comes before any error, as the last
  // case shows. Flag names are case-sensitive, and "--colour=red" is reported as "-colour", with
  // one dash and no value.
  const std::vector<Refused> cases = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-help=yes"}, 0, kUsage},
      {{"-addr", "a:1", "-h", "-bogus"}, 0, kUsage},
      {{"-colour"}, 2, "flag provided but not defined: -colour\n" + kUsage},
      {{"--colour=red"}, 2, "flag provided but not defined: -colour\n" + kUsage},
      {{"-Addr", "a:1"}, 2, "flag provided but not defined: -Addr\n" + kUsage},
      {{"-addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
      {{"-config", "c", "--addr"}, 2, "flag needs an argument: -addr\n" + kUsage},
      {{"---addr", "a:1"}, 2, "bad flag syntax: ---addr\n" + kUsage},
      {{"-=a:1"}, 2, "bad flag syntax: -=a:1\n" + kUsage},
      {{"--=x"}, 2, "bad flag syntax: --=x\n" + kUsage},
      {{"-bogus", "-h"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.args);
    ASSERT_FALSE(options.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(options.error().status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(options.error().text, c.text) << testing::PrintToString(c.args);
  }
}

}  // namespace
