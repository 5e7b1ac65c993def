// The client's one error value and result alias. Errors are values, tested at once by the
// caller; nothing in the client throws. sysError turns an errno into a one-line text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

struct Error {
  std::string text;
  int errnum = 0;  // the errno it came from, where a caller must tell one failure from another
};

template <class T>
using Result = std::expected<T, Error>;

// "call: description", or "call subject: description" when the subject helps the reader
// (for example "open client_log.log: Permission denied").
[[nodiscard]] Error sysError(std::string_view call, int errnum);
[[nodiscard]] Error sysError(std::string_view call, std::string_view subject, int errnum);
