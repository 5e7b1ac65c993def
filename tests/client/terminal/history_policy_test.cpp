// The history rules: which file, and which typed lines are kept.
#include "terminal/history_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct PathCase {
  const char* histfile;
  const char* home;
  std::optional<std::string> expected;
};

TEST(HistoryFilePath, ComesFromTheVariableElseFromHome) {
  const std::vector<PathCase> cases = {
      {nullptr, "/home/ann", "/home/ann/.tes_lg_cl_history"},
      {nullptr, "/", "/.tes_lg_cl_history"},
      {nullptr, "/home/ann/", "/home/ann/.tes_lg_cl_history"},
      {"/tmp/h", "/home/ann", "/tmp/h"},
      {"relative/h", nullptr, "relative/h"},
      {"", "/home/ann", std::nullopt},  // an empty value turns the file off
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historyFilePath(c.histfile, c.home), c.expected)
        << (c.histfile ? c.histfile : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

struct LineCase {
  std::string line;
  std::optional<std::string> previous;
  bool kept;
};

TEST(WorthRemembering, SkipsBlankLinesTheExitCommandAndRepeats) {
  const std::vector<LineCase> cases = {
      {"foo=bar", std::nullopt, true}, {"foo=bar", "foo", true},
      {"foo=bar", "foo=bar", false},   {"foo=bar ", "foo=bar", true},  // not the same bytes
      {"", std::nullopt, false},       {" \t\xE3\x80\x80", std::nullopt, false},
      {"/exit", std::nullopt, false},  {"/EX\xC4\xB0T", "x", false},
      {" /exit", std::nullopt, true},  // sent like any text, so kept like any text
      {"a\nb", std::nullopt, false},   // the file keeps one entry a line
  };
  for (const auto& c : cases) {
    const auto previous = c.previous ? std::optional<std::string_view>(*c.previous) : std::nullopt;
    EXPECT_EQ(worthRemembering(c.line, previous), c.kept) << c.line;
  }
}

}  // namespace
