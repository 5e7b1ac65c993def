// Trimming by the UTF-8 encodings of the white-space code points. Matching whole encodings at an
// end gives the same result as decoding the code point there: each one is a complete, valid
// sequence, so a partial or invalid sequence never matches and stops the trim.
#include "core/white_space.h"

#include <array>

namespace {

constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};  // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000

std::size_t leadingWhiteSpace(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingWhiteSpace(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = leadingWhiteSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingWhiteSpace(text)) text.remove_suffix(n);
  return text;
}

bool isBlank(std::string_view text) { return trimWhiteSpace(text).empty(); }
