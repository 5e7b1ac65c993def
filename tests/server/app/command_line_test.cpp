// The server's command-line walk, its "--help" and "--version", and the warnings for what it
// ignores.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ledger {
namespace {

struct CommandLineCase {
  std::vector<const char*> args;
  std::string hostname;
  std::string port;
  bool noArguments;
};

TEST(CommandLine, WalksEveryPositionAndLaterOptionsWin) {
  const CommandLineCase cases[] = {
      {{"srv"}, "10.1.2.3", "2001", true},
      {{"srv", "-x"}, "10.1.2.3", "2001", false},
      {{"srv", "-h", "127.0.0.1", "-p", "3000"}, "127.0.0.1", "3000", false},
      {{"srv", "-h", "::1"}, "::1", "2001", false},
      {{"srv", "-h", ""}, "", "2001", false},
      {{"srv", "-p", ""}, "10.1.2.3", "", false},
      // A value is examined as an option in its own turn.
      {{"srv", "-h", "-p", "3000"}, "-p", "3000", false},
      {{"srv", "-h", "a", "-h", "b"}, "b", "2001", false},
      {{"srv", "-p"}, "10.1.2.3", "2001", false},
      {{"srv", "-H", "x", "--h", "y", "-hx"}, "10.1.2.3", "2001", false},
  };
  for (const auto& c : cases) {
    const auto options = parseCommandLine(c.args, "10.1.2.3");
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(options.hostname, c.hostname) << joined;
    EXPECT_EQ(options.port, c.port) << joined;
    EXPECT_EQ(options.noArguments, c.noArguments) << joined;
  }
}

TEST(CommandLine, MaxClientsIsTakenLikeTheOtherOptions) {
  const char* args[] = {"srv", "-m", "7", "-h", "-m", "12"};
  const auto options = parseCommandLine(args, "10.1.2.3");
  EXPECT_EQ(options.hostname, "-m");
  EXPECT_EQ(options.maxClients, "12");
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"srv", "-m"}, "").maxClients, std::nullopt);
}

TEST(CommandLine, MaxClientsMustBeAWholeNumberFromOneToAMillion) {
  const struct {
    const char* text;
    std::size_t value;  // 0: refused
  } cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"1000000", 1000000},
      {"007", 7},
      {"0", 0},
      {"1000001", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {"-1", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"12a", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"2.5", 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parseMaxClients(c.text);
    if (c.value == 0) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().text.find("-m"), std::string::npos);
      EXPECT_NE(parsed.error().text.find(std::string("'") + c.text + "'"), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.value);
    }
  }
}

// The digits of -m, -k and -t: the bounds are kept exactly, and no length of digits wraps past
// the largest value into a small one.
TEST(CommandLine, WholeNumbersAreDigitsWithinTheirBounds) {
  constexpr std::size_t kLargest = SIZE_MAX;
  const struct {
    const char* text;
    std::size_t least, most;
    std::optional<std::size_t> value;
  } cases[] = {
      {"5", 1, 5, 5},
      {"6", 1, 5, std::nullopt},
      {"50", 1, 5, std::nullopt},
      {"1", 1, 5, 1},
      {"0", 1, 5, std::nullopt},
      {"0", 0, 5, 0},
      {"000", 0, 5, 0},
      {"9", 0, 9, 9},
      {"9", 0, 8, std::nullopt},
      {"18446744073709551615", 0, kLargest, kLargest},
      {"18446744073709551616", 0, kLargest, std::nullopt},
      {"36893488147419103231", 0, kLargest, std::nullopt},  // 2^65 - 1: wraps to 2^64 - 1
      {"99999999999999999999999", 0, kLargest, std::nullopt},
      {"", 0, 5, std::nullopt},
      {"+1", 0, 5, std::nullopt},
      {"-0", 0, 5, std::nullopt},
      {"1 ", 0, 5, std::nullopt},
      {"1x", 0, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWholeNumber(c.text, c.least, c.most), c.value)
        << c.text << " " << c.least << ".." << c.most;
  }
}

TEST(CommandLine, JournalIsWalkedLikeHostAndPort) {
  const struct {
    std::vector<const char*> args;
    std::string journal;
    std::string port;
  } cases[] = {
      {{"srv"}, "", "2001"},
      {{"srv", "-j", "/var/lib/x/records.journal"}, "/var/lib/x/records.journal", "2001"},
      {{"srv", "-j", ""}, "", "2001"},
      {{"srv", "-j", "-p", "3000"}, "-p", "3000"},
      {{"srv", "-j", "a", "-j", "b"}, "b", "2001"},
      {{"srv", "-p", "-j"}, "", "-j"},
      {{"srv", "-j"}, "", "2001"},
  };
  for (const auto& c : cases) {
    const auto options = parseCommandLine(c.args, "10.1.2.3");
    EXPECT_EQ(options.journal, c.journal) << c.args.size();
    EXPECT_EQ(options.port, c.port) << c.args.size();
  }
}

TEST(CommandLine, BoundsAreWalkedLikeTheOtherOptions) {
  const char* args[] = {"srv", "-b", "1G", "-r", "-k", "-k", "7", "-b", "64M"};
  const auto options = parseCommandLine(args, "10.1.2.3");
  EXPECT_EQ(options.storeBound, "64M");
  EXPECT_EQ(options.logRotate, "-k");
  EXPECT_EQ(options.logKeep, "7");
  const auto none = parseCommandLine(std::vector<const char*>{"srv", "-b", "-r"}, "");
  EXPECT_EQ(none.storeBound, "-r");
  EXPECT_EQ(none.logRotate, std::nullopt);
  EXPECT_EQ(none.logKeep, std::nullopt);
}

TEST(CommandLine, ThreadsAreWalkedLikeTheOtherOptions) {
  const char* args[] = {"srv", "-t", "4", "-h", "-t", "-t", "auto"};
  const auto options = parseCommandLine(args, "10.1.2.3");
  EXPECT_EQ(options.hostname, "-t");
  EXPECT_EQ(options.threads, "auto");
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"srv", "-t", ""}, "").threads, "");
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"srv", "-t"}, "").threads, std::nullopt);
}

TEST(CommandLine, LogKeepIsAWholeNumberFromOneTo999) {
  const struct {
    const char* text;
    std::size_t value;  // 0: refused
  } cases[] = {
      {"1", 1},
      {"4", 4},
      {"999", 999},
      {"0004", 4},
      {"0", 0},
      {"1000", 0},
      {"", 0},
      {"-1", 0},
      {"+2", 0},
      {" 2", 0},
      {"2 ", 0},
      {"2k", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parseLogKeep(c.text);
    if (c.value == 0) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().text.find(std::string("'") + c.text + "' for -k"),
                std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.value);
    }
  }
}

TEST(CommandLine, MetricsFileAndLogDetailAreTakenLikeTheOtherOptions) {
  const char* args[] = {"srv", "-s", "a.prom", "-l", "events", "-s", "-l", "all"};
  const auto options = parseCommandLine(args, "10.1.2.3");
  EXPECT_EQ(options.metrics, "-l");
  EXPECT_EQ(options.logDetail, "all");
  const auto bare = parseCommandLine(std::vector<const char*>{"srv", "-s", "", "-l"}, "");
  EXPECT_EQ(bare.metrics, "");
  EXPECT_EQ(bare.logDetail, std::nullopt);
}

std::string joined(const std::vector<const char*>& args) {
  std::string text;
  for (const char* a : args) text += std::string("[") + a + "]";
  return text;
}

std::vector<std::string> warningsFor(const std::vector<const char*>& args) {
  std::vector<std::string> lines;
  for (const auto& ignored : findIgnoredArguments(args)) lines.push_back(ignoredWarning(ignored));
  return lines;
}

// Exactly the arguments the walk leaves unused are named, each once and on its own line ("-J FILE"
// is two), a known option's value never, however it looks.
TEST(CommandLine, WarnsOfEveryArgumentItIgnoresAndOfNoOther) {
  const struct {
    std::vector<const char*> args;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"srv"}, {}},
      {{"srv", "-h", "127.0.0.1", "-p", "0", "-j", "r.journal", "-s", "m", "-l", "all"}, {}},
      {{"srv", "-m", "9", "-a", "any", "-b", "1G", "-r", "1M", "-k", "2"}, {}},
      {{"srv", "-t", "auto", "-t", "-J"}, {}},
      // The mistypes that ran without a journal and without a word.
      {{"srv", "-J", "r.journal"},
       {"Ignoring unknown argument '-J'", "Ignoring unknown argument 'r.journal'"}},
      {{"srv", "--journal", "r.journal", "-h", "127.0.0.1"},
       {"Ignoring unknown argument '--journal'", "Ignoring unknown argument 'r.journal'"}},
      {{"srv", "--journal=r.journal", "stray"},
       {"Ignoring unknown argument '--journal=r.journal'", "Ignoring unknown argument 'stray'"}},
      {{"srv", "-x"}, {"Ignoring unknown argument '-x'"}},
      // Each ignored argument on its own line, an option's or a stray word.
      {{"srv", "-x", "-y", "v"},
       {"Ignoring unknown argument '-x'", "Ignoring unknown argument '-y'",
        "Ignoring unknown argument 'v'"}},
      {{"srv", "-x", "-h", "127.0.0.1"}, {"Ignoring unknown argument '-x'"}},
      {{"srv", "stray", "words"},
       {"Ignoring unknown argument 'stray'", "Ignoring unknown argument 'words'"}},
      {{"srv", "-J", "-"}, {"Ignoring unknown argument '-J'", "Ignoring unknown argument '-'"}},
      {{"srv", "-J", ""}, {"Ignoring unknown argument '-J'", "Ignoring unknown argument ''"}},
      {{"srv", "-H", "x", "--h", "y", "-hx"},
       {"Ignoring unknown argument '-H'", "Ignoring unknown argument 'x'",
        "Ignoring unknown argument '--h'", "Ignoring unknown argument 'y'",
        "Ignoring unknown argument '-hx'"}},
      // A value is a value, even one that looks like an option or is one.
      {{"srv", "-h", "-J"}, {}},
      {{"srv", "-h", "-p", "3000"}, {}},
      {{"srv", "-p", "-j"}, {}},
      {{"srv", "-j", "-x", "-x"}, {"Ignoring unknown argument '-x'"}},
      // A known option with nothing after it has no effect.
      {{"srv", "-p", "2001", "-j"}, {"Ignoring option '-j' with no value after it"}},
      {{"srv", "-h"}, {"Ignoring option '-h' with no value after it"}},
      {{"srv", "-J", "-k"},
       {"Ignoring unknown argument '-J'", "Ignoring option '-k' with no value after it"}},
      {{"srv", "-t", "4", "-t"}, {"Ignoring option '-t' with no value after it"}},
      // The program's name is walked too, but never named.
      {{"-x"}, {}},
      {{"-h", "v"}, {}},
      // Bytes that would drive a terminal or split the line are escaped as in the log.
      {{"srv", "-\x1b]0;x\x07"}, {"Ignoring unknown argument '-\\x1b]0;x\\x07'"}},
      {{"srv", "-J", "a\nb"},
       {"Ignoring unknown argument '-J'", "Ignoring unknown argument 'a\\x0ab'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(warningsFor(c.args), c.warnings) << joined(c.args);
  }
}

// The usage lists exactly the options the walk knows: every single letter is tried, and a
// letter is taken with its value (no warning) if and only if the usage has a line for it.
TEST(CommandLine, UsageNamesEveryOptionTheWalkKnowsAndNoOther) {
  const std::string usage(kUsageText);
  int known = 0;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    for (const char c : {letter, static_cast<char>(letter - 'a' + 'A')}) {
      const std::string option = std::string("-") + c;
      const bool taken =
          findIgnoredArguments(std::vector<const char*>{"srv", option.c_str(), "v"}).empty();
      const bool listed = usage.find("\n  " + option + " ") != std::string::npos &&
                          usage.find("[" + option + " ") != std::string::npos;
      EXPECT_EQ(taken, listed) << option;
      known += taken ? 1 : 0;
    }
  }
  EXPECT_EQ(known, 11);  // -h -p -m -j -s -l -a -b -r -k -t
  EXPECT_TRUE(usage.starts_with("usage: tessaline_ledger "));
  EXPECT_NE(usage.find("tessaline_ledger --help | --version\n"), std::string::npos);
  EXPECT_TRUE(usage.ends_with("\n"));
}

TEST(CommandLine, HelpAndVersionAreFoundAnywhereAfterTheProgramsName) {
  using enum InfoRequest;
  const struct {
    std::vector<const char*> args;
    std::optional<InfoRequest> request;
  } cases[] = {
      {{"srv", "--help"}, usage},
      {{"srv", "-help"}, usage},
      {{"srv", "--version"}, version},
      {{"srv", "-version"}, version},
      {{"srv", "-h", "127.0.0.1", "-p", "0", "--help"}, usage},
      // The first one wins; a value is examined as an option too.
      {{"srv", "-version", "--help"}, version},
      {{"srv", "-j", "--help"}, usage},
      {{"srv", "-J", "x", "-m", "0", "--version"}, version},
      // Neither: the program's name, other spellings, requests of the protocol.
      {{"--help"}, std::nullopt},
      {{"srv"}, std::nullopt},
      {{"srv", "-h"}, std::nullopt},
      {{"srv", "-v"}, std::nullopt},
      {{"srv", "--Help"}, std::nullopt},
      {{"srv", "help"}, std::nullopt},
      {{"srv", "version"}, std::nullopt},
      {{"srv", "--help=all"}, std::nullopt},
      {{"srv", "--version "}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findInfoRequest(c.args), c.request) << joined(c.args);
  }
}

}  // namespace
}  // namespace ledger
