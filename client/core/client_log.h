// The client log "client_log.log": created or emptied at start, one line per event. Both
// threads of the dialogue write to it; each entry is one write, so entries never mix.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

class ClientLog {
 public:
  // Opens `path` for reading and writing, creating it (mode 0666) or truncating it; a planted
  // link, a FIFO or a device but the null device is refused (core/file_opening.h).
  [[nodiscard]] static Result<ClientLog> create(const char* path);

  // A log that writes nothing: requests and -watch keep none unless asked to.
  [[nodiscard]] static ClientLog none() { return ClientLog(UniqueFd()); }

  // Appends `message` and LF as one write; failures are ignored.
  void logToFile(std::string_view message) const;

  void close() { file_.reset(); }

 private:
  explicit ClientLog(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};
