// "/exit" in any letter case, and the near misses that are sent as ordinary lines.
#include "core/exit_command.h"

#include <gtest/gtest.h>

namespace {

TEST(IsExitCommand, AnyLetterCaseEndsTheDialogue) {
  for (std::string_view line :
       {"/exit", "/EXIT", "/Exit", "/eXiT", "/EX\xC4\xB0T", "/ex\xC4\xB0t"}) {
    EXPECT_TRUE(isExitCommand(line)) << testing::PrintToString(line);
  }
}

TEST(IsExitCommand, NearMissesAreOrdinaryLines) {
  for (std::string_view line : {
           "", "/exi", "/exits", " /exit", "/exit ", "exit", "\\exit", "/exit\r",
           "/ex\xC4t",          // U+0130 cut short
           "/ex\xC4\xB1t",      // U+0131 DOTLESS I is not 'i'
           "/e\xEF\xBC\xB8it",  // FULLWIDTH X lower-cases to a fullwidth letter
           "\xEF\xBC\x8F"
           "exit",          // FULLWIDTH SOLIDUS
           "/ex\xC3\x8Ct",  // I WITH GRAVE lower-cases to i with grave
       }) {
    EXPECT_FALSE(isExitCommand(line)) << testing::PrintToString(line);
  }
}

}  // namespace
