// Log sink: gathered writes to each destination, continued after partial writes.
#include "log_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <span>
#include <string>

namespace ledger {
namespace {

// Writes every byte of `parts`, IOV_MAX pieces to a call, going on after a partial write. A
// failed write is not retried (except when interrupted): the log must never stall the request
// loop, and a full disk or a vanished reader stays full or vanished.
void writeAll(int fd, std::span<iovec> parts) {
  while (!parts.empty()) {
    const auto pieces = static_cast<int>(std::min<std::size_t>(parts.size(), IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data(), pieces);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto written = static_cast<std::size_t>(n);
    while (!parts.empty() && written >= parts.front().iov_len) {
      written -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (written > 0) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + written;
      parts.front().iov_len -= written;
    }
  }
}

iovec part(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

}  // namespace

Result<LogSink> LogSink::create(const char* path, int console) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sysError(std::string("open ") + path, errno));
  return LogSink(path, UniqueFd(fd), console);
}

Result<void> LogSink::reopen() {
  const int fd = ::open(path_, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sysError(std::string("open ") + path_, errno));
  file_ = UniqueFd(fd);
  return {};
}

void log_output(const LogSink& sink, std::string_view message) {
  for (const int fd : {sink.console(), sink.file()}) {
    iovec parts[2] = {part(message), part("\n")};
    writeAll(fd, parts);
  }
}

void writeLines(const LogSink& sink, std::string_view lines) {
  for (const int fd : {sink.console(), sink.file()}) {
    iovec whole = part(lines);
    writeAll(fd, std::span<iovec>(&whole, 1));
  }
}

}  // namespace ledger
