// Escaping of control bytes for log lines.
#include "log/log_escape.h"

namespace ledger {
namespace {

// Bytes 0x80 and up count as plain, so UTF-8 text passes through unescaped.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) continue;
    // Copies the run of plain bytes since the last escape in one append.
    out.append(text, start, i - start);
    // High nibble, then low: 0x1b becomes "\x1b".
    const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escaped, sizeof escaped);
    start = i + 1;
  }
  // The trailing run; with nothing escaped, the whole text goes in this one append.
  out.append(text, start, text.size() - start);
}

}  // namespace ledger
