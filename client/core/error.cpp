// Error texts from errno values, in the platform's own words.
#include "core/error.h"

#include <cstring>

Error sysError(std::string_view call, int errnum) {
  std::string text(call);
  text += ": ";
  text += std::strerror(errnum);
  return Error{std::move(text), errnum};
}

Error sysError(std::string_view call, std::string_view subject, int errnum) {
  std::string text(call);
  text += ' ';
  text += subject;
  return sysError(text, errnum);
}
