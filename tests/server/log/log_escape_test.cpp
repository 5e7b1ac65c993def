// Log escaping: control bytes become \xNN, every other byte is kept.
#include "log/log_escape.h"

#include <gtest/gtest.h>

namespace ledger {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(LogEscape, ControlBytesBecomeHexAndTheRestPassesUnchanged) {
  // The cases pin the edges: 0x1f and 0x7f become \xNN while 0x20 and 0x7e stay, and a backslash
  // passes unchanged, so an escaped line cannot be told apart from one that held those four
  // characters.
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"line\nforged", "line\\x0aforged"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"\r\n", "\\x0d\\x0a"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
      {"\x1f\x20\x7e", "\\x1f ~"},
  };
  for (const auto& c : cases) {
    // Starting from "prefix:" shows that appendEscaped appends to out and leaves what it already
    // held.
    std::string out = "prefix:";
    appendEscaped(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.expected) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace ledger
