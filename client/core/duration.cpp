// Duration parsing: numbers with units summed in unsigned 64-bit nanoseconds, with every step
// checked against the signed range before the sign is applied.
#include "core/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// The largest magnitude: that of the most negative value, 2^63.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of `text` (removed from it); nullopt on overflow beyond kLimit.
std::optional<std::uint64_t> leadingInt(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (value > kLimit / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kLimit) return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

// Leading digits after a decimal point (removed from `text`) as a fraction: `digits` / `scale`.
// Digits beyond what 64 bits hold are consumed and dropped.
struct Fraction {
  std::uint64_t digits = 0;
  double scale = 1;
};

Fraction leadingFraction(std::string_view& text) {
  Fraction fraction;
  bool full = false;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (full) continue;
    if (fraction.digits > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
      full = true;
      continue;
    }
    fraction.digits = fraction.digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    fraction.scale *= 10;
  }
  text.remove_prefix(i);
  return fraction;
}

const Unit* findUnit(std::string_view name) {
  for (const auto& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !isDigit(text[0])) return std::nullopt;
    const std::size_t before = text.size();
    const auto whole = leadingInt(text);
    if (!whole) return std::nullopt;
    const bool hasWhole = text.size() != before;
    Fraction fraction;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      const std::size_t afterPoint = text.size();
      fraction = leadingFraction(text);
      hasFraction = text.size() != afterPoint;
    }
    if (!hasWhole && !hasFraction) return std::nullopt;  // "." alone
    std::size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !isDigit(text[unitLength])) {
      ++unitLength;
    }
    const Unit* unit = findUnit(text.substr(0, unitLength));
    if (unit == nullptr) return std::nullopt;  // missing or unknown unit
    text.remove_prefix(unitLength);
    if (*whole > kLimit / unit->nanoseconds) return std::nullopt;
    std::uint64_t value = *whole * unit->nanoseconds;
    if (fraction.digits > 0) {
      value +=
          static_cast<std::uint64_t>(static_cast<double>(fraction.digits) *
                                     (static_cast<double>(unit->nanoseconds) / fraction.scale));
      if (value > kLimit) return std::nullopt;
    }
    if (value > kLimit - total) return std::nullopt;  // checked before adding: no wrap-around
    total += value;
  }
  if (negative) {
    // -2^63 is representable; computed without overflowing the signed type.
    return std::chrono::nanoseconds{total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(total)};
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}
