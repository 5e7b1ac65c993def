// Fuzzes the escaping of network text for log lines: no byte below 0x20 and no 0x7F may reach
// the output, every other byte passes unchanged and in order, and text already in the output
// buffer is kept. Input: byte 0 is the length of a prefix already in the buffer, the rest the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log_escape.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Walks the output against the input: a control byte must appear as its four-byte escape, any
// other byte as itself.
void requireEscapedForm(std::string_view text, std::string_view escaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c)) {
      require(escaped.substr(at, 4) == std::string{'\\', 'x', kHex[c >> 4], kHex[c & 0xf]});
      at += 4;
    } else {
      require(at < escaped.size() && escaped[at] == ch);
      ++at;
    }
  }
  require(at == escaped.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string prefix(data[0] % 32, 'p');

  std::string out = prefix;
  ledger::appendEscaped(out, input);

  require(out.compare(0, prefix.size(), prefix) == 0);
  const std::string escaped = out.substr(prefix.size());
  for (const char c : escaped) require(!isControl(static_cast<unsigned char>(c)));
  requireEscapedForm(input, escaped);

  // A warm buffer (the request loop reuses one) gives the same bytes.
  out.resize(prefix.size());
  ledger::appendEscaped(out, input);
  require(out.substr(prefix.size()) == escaped);
  return 0;
}
