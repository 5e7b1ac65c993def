// Durations as the command line writes them: numbers with units, fractions, signs, and the
// texts that are no duration (missing or unknown units, stray characters, overflow).
#include "core/duration.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Each expected value is compared as a raw nanosecond count, so truncation shows: "0.1ns" gives 0,
// and "2562047h47m16.854775807s" adds 9223369200s + 2820s + 16s = 9223372036s, plus the fraction
// gives exactly 9223372036854775807ns, the largest value.
TEST(ParseDuration, NumbersWithUnitsAreSummed) {
  const std::vector<std::pair<std::string_view, nanoseconds>> cases = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1ns", 1ns},
      {"2s", 2s},
      {"500ms", 500ms},
      {"1m30s", 90s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0.1ns", 0ns},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"-1.5s", -1500ms},
      {"+250ms", 250ms},
      {"0010s", 10s},
      {"1.0000000000000000000000001s", 1s},  // digits beyond 64 bits are dropped
      {"9223372036854775807ns", nanoseconds::max()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  // A failed parse ends the whole test here, before the dereference below could touch an empty
  // result.
  for (const auto& [text, expected] : cases) {
    const auto parsed = parseDuration(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->count(), expected.count()) << text;
  }
}

// Any failure yields nullopt. A unit is required except for a lone "0" with or without sign, so
// "1", "10" and "-1" fail. Overflow counts on the running sum as well: "9223372036s1s" gives
// 9223372037000000000ns, past the maximum of 9223372036854775807.
TEST(ParseDuration, EverythingElseIsRefused) {
  for (std::string_view text : {"",
                                "+",
                                "-",
                                "s",
                                ".",
                                ".s",
                                "1",
                                "10",
                                "-1",
                                "1x",
                                "1S",
                                "1sec",
                                "1 s",
                                " 1s",
                                "1s ",
                                "1s1",
                                "1.2.3s",
                                "--1s",
                                "+-1s",
                                "1h-1m",
                                "1e3s",
                                "0x10s",
                                "\xC2\xB5s",
                                "1\xC2s",
                                "9223372036854775808ns",
                                "2562048h",
                                "9223372036s1s",
                                "18446744073709551616ns",
                                "-9223372036854775809ns",
                                "9223372036854775808ns9223372036854775808ns"}) {
    // The text is printed as a std::string so that a failing case is named in quotes with its odd
    // bytes visible.
    EXPECT_EQ(parseDuration(text), std::nullopt) << testing::PrintToString(std::string(text));
  }
}

}  // namespace
