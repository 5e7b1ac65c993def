// The sizes of the options that take one (-b, -r): a count of bytes with an optional K, M, G or T
// (powers of 1,024), or 0 for none. Pure: main parses, tests call it with a table.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ledger {

// "0", "4096", "64K", "200M", "3G", "1T": decimal digits, then at most one unit letter (capital
// only). Empty text, a sign, a fraction, spaces, other letters and anything past 2^64 - 1 bytes
// are refused; the error names `option` and the value.
[[nodiscard]] Result<std::uint64_t> parseSize(std::string_view text, std::string_view option);

}  // namespace ledger
