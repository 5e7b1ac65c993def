// Undoing the two escapes in one pass.
#include "script/line_unescape.h"

#include <optional>

namespace {

std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

Error badEscape(std::size_t at) {
  // The reported position counts from 1, so an escape that begins at index 0 is reported as byte
  // 1.
  return Error{"bad escape at byte " + std::to_string(at + 1) + " (\\\\ or \\xNN expected)"};
}

}  // namespace

Result<std::string> unescapeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // Any byte other than a backslash is copied as it is: "a\x41\\b" becomes "aA\b".
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    // All four bytes of "\xNN" must be present: a line ending in "\x4" fails here.
    if (i + 3 < line.size() && line[i + 1] == 'x') {
      const auto high = hexValue(line[i + 2]);
      const auto low = hexValue(line[i + 3]);
      if (high && low) {
        // The two digits form one byte, high digit first: "\x7f" gives 7 * 16 + 15 = 127.
        out += static_cast<char>(*high * 16 + *low);
        i += 3;
        continue;
      }
    }
    return std::unexpected(badEscape(i));
  }
  return out;
}
