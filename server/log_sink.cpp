// Log sink: one gathered write per line and per destination.
#include "log_sink.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <string>

namespace ledger {
namespace {

void writeLine(int fd, std::string_view message) {
  static constexpr char kNewline = '\n';
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()},
                    {const_cast<char*>(&kNewline), 1}};
  // One writev is one write: the line cannot interleave with another writer's. A short or failed
  // write is deliberately not retried (the log must never stall the request loop).
  while (::writev(fd, parts, 2) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<LogSink> LogSink::create(const char* path, int console) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sysError(std::string("open ") + path, errno));
  return LogSink(UniqueFd(fd), console);
}

void log_output(const LogSink& sink, std::string_view message) {
  writeLine(sink.console(), message);
  writeLine(sink.file(), message);
}

}  // namespace ledger
