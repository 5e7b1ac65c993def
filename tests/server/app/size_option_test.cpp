// The size of -b and -r: bytes, an optional unit in powers of 1,024, and every malformed or
// overflowing text refused with the option and the value named.
#include "app/size_option.h"

#include <gtest/gtest.h>

#include <optional>

namespace ledger {
namespace {

TEST(SizeOption, BytesWithAnOptionalUnitOrRefused) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;  // nullopt: refused
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"4096", 4096},
      {"007", 7},
      {"0K", 0},
      {"1K", 1024},
      {"64K", 64 * 1024},
      {"200M", 200ull << 20},
      {"3G", 3ull << 30},
      {"2T", 2ull << 40},
      {"18446744073709551615", 18446744073709551615ull},
      {"16777215T", 16777215ull << 40},
      // Overflow, at the digits and at the unit.
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"16777216T", std::nullopt},
      {"17179869184G", std::nullopt},
      // Junk, empty, signs, fractions, spaces, other and lower-case units, two units.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5G", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5 K", std::nullopt},
      {"5k", std::nullopt},
      {"5m", std::nullopt},
      {"5KB", std::nullopt},
      {"5B", std::nullopt},
      {"5P", std::nullopt},
      {"5KK", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseSize(c.text, "-b");
    if (!c.bytes) {
      ASSERT_FALSE(parsed) << c.text << " gave " << *parsed;
      EXPECT_NE(parsed.error().text.find("for -b"), std::string::npos) << parsed.error().text;
      EXPECT_NE(parsed.error().text.find(std::string("'") + c.text + "'"), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
      EXPECT_EQ(*parsed, *c.bytes) << c.text;
    }
  }
  EXPECT_NE(parseSize("x", "-r").error().text.find("for -r"), std::string::npos);
}

}  // namespace
}  // namespace ledger
