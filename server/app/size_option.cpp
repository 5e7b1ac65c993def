// Size parsing: digits, an optional unit, overflow refused at the digit or the unit.
#include "app/size_option.h"

#include <limits>
#include <string>

namespace ledger {

Result<std::uint64_t> parseSize(std::string_view text, std::string_view option) {
  const auto refused = [&] {
    return std::unexpected(Error{"invalid value '" + std::string(text) + "' for " +
                                 std::string(option) +
                                 ": want a size in bytes, with K, M, G or T for powers of "
                                 "1024, or 0 for none"});
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::string_view digits = text;
  unsigned shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  // Empty text, or a unit letter alone such as "K", leaves no digits and is refused.
  if (digits.empty()) return refused();
  std::uint64_t value = 0;
  for (const char c : digits) {
    // A lowercase unit such as "64k" matches no case above, so its letter stays here and is
    // refused.
    if (c < '0' || c > '9') return refused();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits in 64 bits exactly when value is at most (kMax - digit) / 10, so
    // overflow is refused before it can wrap.
    if (value > (kMax - digit) / 10) return refused();
    value = value * 10 + digit;
  }
  // For "16777216T", kMax >> 40 is 16777215, so the value is refused rather than shifted to 2^64.
  if (value > (kMax >> shift)) return refused();
  return value << shift;
}

}  // namespace ledger
