// Creating the client log and appending its entries.
#include "core/client_log.h"

#include <fcntl.h>
#include <cerrno>

#include <string>

#include "core/console_output.h"
#include "core/file_opening.h"

// Opens with O_RDWR, O_CREAT and O_TRUNC at mode 0666; on failure, the error text gains an "open
// <path>: " prefix and keeps the errnum from openForWriting.
Result<ClientLog> ClientLog::create(const char* path) {
  auto file = openForWriting(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file) {
    return std::unexpected(
        Error{"open " + std::string(path) + ": " + file.error().text, file.error().errnum});
  }
  return ClientLog(std::move(*file));
}

// The LF is appended to a copy of the message, so writeText gets the whole entry in one call and
// entries from the two threads cannot interleave.
void ClientLog::logToFile(std::string_view message) const {
  std::string entry(message);
  entry += '\n';
  writeText(file_.get(), entry);
}
