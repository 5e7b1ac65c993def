// The server's command-line walk.
#include "app/command_line.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ledger
