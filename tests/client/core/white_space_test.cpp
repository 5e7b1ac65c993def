// White-space trimming and the blank-line test, over ASCII, Unicode and invalid UTF-8.
#include "core/white_space.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Trim {
  std::string_view input;
  std::string_view trimmed;
};

TEST(TrimWhiteSpace, TrimsTheWhiteSpaceSetAtBothEndsOnly) {
  const std::vector<Trim> cases = {
      {"", ""},
      {"a:1", "a:1"},
      {" \t\n\v\f\ra:1\r\n", "a:1"},
      {"a :1", "a :1"},                        // inner space kept
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},  // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},      // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // byte-order mark is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B ZERO WIDTH SPACE is not either
      {"\x1Cx", "\x1Cx"},                  // nor the ASCII separators
      {"\x85x\xA0", "\x85x\xA0"},          // lone continuation bytes: invalid UTF-8
      {"x\x80\x80", "x\x80\x80"},          // U+2000 without its lead byte
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.input), c.trimmed) << testing::PrintToString(c.input);
  }
}

TEST(IsBlank, OnlyWhiteSpaceIsBlank) {
  for (std::string_view blank : {"", " ", "\t \r", "\xE3\x80\x80", "\xC2\xA0 \xE2\x80\xA9"}) {
    EXPECT_TRUE(isBlank(blank)) << testing::PrintToString(blank);
  }
  for (std::string_view text : {"a", " . ", "\x1B", "\xC2", "\xE3\x80", "\xEF\xBB\xBF"}) {
    EXPECT_FALSE(isBlank(text)) << testing::PrintToString(text);
  }
}

}  // namespace
