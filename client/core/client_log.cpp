// Creating the client log and appending its entries.
#include "core/client_log.h"

#include <fcntl.h>
#include <cerrno>

#include <string>

#include "core/console_output.h"

Result<ClientLog> ClientLog::create(const char* path) {
  UniqueFd file(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(sysError("open", path, errno));
  return ClientLog(std::move(file));
}

void ClientLog::logToFile(std::string_view message) const {
  std::string entry(message);
  entry += '\n';
  writeText(file_.get(), entry);
}
