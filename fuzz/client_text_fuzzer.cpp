// Fuzzes the client's two tests on typed text against references built on a strict UTF-8
// decoder: white space (trimWhiteSpace, isBlank) from the code point list, and "/exit" in any
// letter case (isExitCommand) from the C library's Unicode lower-case mapping.
// Input: the text.
#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/exit_command.h"
#include "core/white_space.h"
#include "utf8_reference.h"

namespace {

using tes_lg_cl::fuzz::Unit;

void require(bool condition) {
  if (!condition) std::abort();
}

bool isWhiteCodePoint(char32_t c) {
  constexpr std::array<char32_t, 9> kOthers{0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
  for (char32_t other : kOthers) {
    if (c == other) return true;
  }
  return false;
}

bool isWhite(const Unit& u) { return u.valid && isWhiteCodePoint(u.codePoint); }

std::string_view referenceTrim(std::string_view text) {
  const auto units = tes_lg_cl::fuzz::decodeUtf8(text);
  std::size_t first = 0;
  std::size_t last = units.size();
  while (first < last && isWhite(units[first])) ++first;
  while (last > first && isWhite(units[last - 1])) --last;
  if (first == last) return text.substr(text.size());
  return text.substr(units[first].offset,
                     units[last - 1].offset + units[last - 1].size - units[first].offset);
}

// Lower-cases code point by code point with the C library's Unicode tables; a byte that is not
// valid UTF-8 lower-cases to no letter, so the line is never "/exit".
bool referenceIsExit(std::string_view line, locale_t utf8) {
  const auto units = tes_lg_cl::fuzz::decodeUtf8(line);
  constexpr std::u32string_view kExit = U"/exit";
  if (units.size() != kExit.size()) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].valid) return false;
    const auto lower =
        static_cast<char32_t>(::towlower_l(static_cast<wint_t>(units[i].codePoint), utf8));
    if (lower != kExit[i]) return false;
  }
  return true;
}

locale_t utf8Locale() {
  static const locale_t locale = [] {
    const locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    require(l != static_cast<locale_t>(0));
    // The tables must know the one non-ASCII letter that matters here.
    require(::towlower_l(0x130, l) == U'i');
    return l;
  }();
  return locale;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = trimWhiteSpace(text);
  const std::string_view expected = referenceTrim(text);
  require(trimmed.size() == expected.size());
  require(trimmed.empty() || trimmed.data() == expected.data());
  require(isBlank(text) == expected.empty());
  require(isExitCommand(text) == referenceIsExit(text, utf8Locale()));
  return 0;
}
