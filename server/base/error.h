// The server's one error value and result alias. Errors are values: every fallible call returns a
// Result and its caller tests it on the next line; nothing here throws.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace ledger {

struct Error {
  std::string text;  // one line: the call, its subject where that helps, and the reason
  // The errno of the system call that failed, 0 for an error no system call gave. A caller that
  // words the failure its own way (names the file, exits with it) takes it from here, not from
  // errno, which any later call may have changed.
  int errnum = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// "bind 127.0.0.1:2001: Address already in use": errno becomes an Error once, at the system call.
inline Error sysError(std::string_view call, int errnum) {
  std::string text(call);
  text += ": ";
  text += std::strerror(errnum);
  return Error{std::move(text), errnum};
}

}  // namespace ledger
