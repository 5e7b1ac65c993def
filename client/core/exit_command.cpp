// "/exit" in any letter case, as the smallest exact rule rather than a Unicode table: in the
// simple lower-case mapping the only code points that map to '/', 'e', 'x', 'i' or 't' are those
// letters themselves, their ASCII capitals, and U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE,
// which maps to 'i'. (Fullwidth letters map to fullwidth letters and KELVIN SIGN to 'k', so they
// never match.) Bytes that are not valid UTF-8 map to no letter at all.
#include "core/exit_command.h"

namespace {

// Consumes one code point that lower-cases to `lower` from the front of `rest`.
bool takeLowerCasing(std::string_view& rest, char lower) {
  if (rest.empty()) return false;
  const char c = rest.front();
  if (c == lower || (lower != '/' && c == lower - 'a' + 'A')) {
    rest.remove_prefix(1);
    return true;
  }
  if (lower == 'i' && rest.starts_with("\xC4\xB0")) {  // U+0130 in UTF-8
    rest.remove_prefix(2);
    return true;
  }
  return false;
}

}  // namespace

bool isExitCommand(std::string_view line) {
  for (char lower : std::string_view("/exit")) {
    if (!takeLowerCasing(line, lower)) return false;
  }
  return line.empty();
}
