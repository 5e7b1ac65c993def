// The text of a line that `strace -xx` wrote: its `\xNN` escapes decoded back to the bytes, for
// the tests that follow a server's system calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_common {

inline std::string unhexStrace(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace test_common
