// Control bytes in datagram texts: escaped everywhere in the log, LF and TAB kept on the console.
#include "core/escape.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::string_literals;

struct Escaped {
  std::string input;
  std::string log;
  std::string console;
};

TEST(Escape, ControlBytesBecomeHexEscapes) {
  const std::vector<Escaped> cases = {
      {"", "", ""},
      {"foo=bar", "foo=bar", "foo=bar"},
      {"\nline\tone\n", "\\x0aline\\x09one\\x0a", "\nline\tone\n"},
      {"\x1B]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"a\rb", "a\\x0db", "a\\x0db"},
      {"\0\x1F\x7F"s, "\\x00\\x1f\\x7f", "\\x00\\x1f\\x7f"},
      {"\x20~\x80\xFF", "\x20~\x80\xFF", "\x20~\x80\xFF"},  // printable and high bytes kept
      {"\\x41", "\\x41", "\\x41"},                          // a backslash stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeForLog(c.input), c.log) << testing::PrintToString(c.input);
    EXPECT_EQ(escapeForConsole(c.input), c.console) << testing::PrintToString(c.input);
  }
}

}  // namespace
