// Single-write console texts, time stamps and the fatal report.
#include "core/console_output.h"

#include <unistd.h>
#include <cerrno>

// Each write may take only a prefix, which is dropped before the rest is retried; EINTR retries
// the same bytes, and a write of zero bytes becomes EIO so the loop cannot spin.
Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("write", errno));
    if (n == 0) return std::unexpected(sysError("write", EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void writeText(int fd, std::string_view text) { (void)writeAll(fd, text); }

std::string timeStamped(std::time_t when, std::string_view text) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  // The stamp with its trailing space is 20 bytes, well inside 32; strftime returns that length,
  // so no terminator is copied into the line.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  line += '\n';
  return line;
}

void reportTimeStamped(std::string_view text) {
  writeText(STDERR_FILENO, timeStamped(std::time(nullptr), text));
}

void fatal(std::string_view text) {
  reportTimeStamped(text);
  ::_exit(1);
}
