// Control-byte escaping for the log and the console.
#include "core/escape.h"

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string escapeControls(std::string_view text, bool keepLineLayout) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Printable bytes and bytes 0x80 and above pass unchanged, so UTF-8 text survives; LF and TAB
    // pass only when the line layout is kept.
    if (!isControl(c) || (keepLineLayout && (c == '\n' || c == '\t'))) {
      out += ch;
      continue;
    }
    // Each escaped byte becomes four: ESC (0x1B) gives kHex[1] and kHex[0xB], so \x1b.
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

std::string escapeForLog(std::string_view text) { return escapeControls(text, false); }

std::string escapeForConsole(std::string_view text) { return escapeControls(text, true); }
