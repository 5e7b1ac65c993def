// Log sink: gathered writes to each destination, continued after partial writes; the file's
// rotation and the report of its failed writes.
#include "log_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <span>

namespace ledger {
namespace {

struct Written {
  std::size_t bytes = 0;
  int error = 0;  // errno of the write that failed, or 0
};

// Writes every byte of `parts`, IOV_MAX pieces to a call, going on after a partial write. A
// failed write is not retried (except when interrupted): the log must never stall the request
// loop, and a full disk or a vanished reader stays full or vanished.
Written writeAll(int fd, std::span<iovec> parts) {
  Written done;
  while (!parts.empty()) {
    const auto pieces = static_cast<int>(std::min<std::size_t>(parts.size(), IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data(), pieces);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) done.error = errno;
    if (n == 0) done.error = EIO;
    if (n <= 0) return done;
    auto written = static_cast<std::size_t>(n);
    done.bytes += written;
    while (!parts.empty() && written >= parts.front().iov_len) {
      written -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (written > 0) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + written;
      parts.front().iov_len -= written;
    }
  }
  return done;
}

iovec part(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

void writeConsoleLine(int fd, const std::string& line) {
  iovec whole = part(line);
  writeAll(fd, std::span<iovec>(&whole, 1));
}

std::string generation(const std::string& path, std::size_t n) {
  return path + "." + std::to_string(n);
}

// PATH.keep-1 over PATH.keep, ..., PATH over PATH.1; a generation that is missing is skipped.
Result<void> shiftGenerations(const std::string& path, std::size_t keep) {
  for (std::size_t n = keep; n >= 1; --n) {
    const std::string from = n == 1 ? path : generation(path, n - 1);
    const std::string to = generation(path, n);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(sysError("rename " + from + " " + to, errno));
    }
  }
  return {};
}

Result<UniqueFd> openLog(const std::string& path, int truncate) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | truncate, 0666);
  if (fd < 0) return std::unexpected(sysError("open " + path, errno));
  return UniqueFd(fd);
}

}  // namespace

Result<LogSink> LogSink::create(std::string path, int console, LogRotation rotation) {
  if (rotation.size > 0) {
    if (auto shifted = shiftGenerations(path, rotation.keep); !shifted) {
      return std::unexpected(shifted.error());
    }
  }
  auto fd = openLog(path, O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  return LogSink(std::move(path), std::move(*fd), console, rotation);
}

Result<void> LogSink::reopen() {
  auto fd = openLog(path_, 0);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  fileBytes_ = ::fstat(fd->get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  file_ = std::move(*fd);
  return {};
}

// The lines before are all in the file that becomes PATH.1, the lines after in the new one. When
// a step fails the old file is kept (under whichever name it has) and written on; the next
// attempt waits for another rotation size of lines, so a lasting failure costs nothing per write.
void LogSink::rotate() {
  const auto shifted = shiftGenerations(path_, rotation_.keep);
  Result<UniqueFd> fd =
      shifted ? openLog(path_, O_TRUNC) : Result<UniqueFd>(std::unexpected(shifted.error()));
  if (!fd) {
    if (!rotationFailing_) {
      writeConsoleLine(console_, "Failed to rotate " + path_ + ": " + fd.error().text + "\n");
    }
    rotationFailing_ = true;
    fileBytes_ = 0;
    return;
  }
  rotationFailing_ = false;
  file_ = std::move(*fd);
  fileBytes_ = 0;
}

void LogSink::noteFileWrite(int error) {
  if (error == 0) {
    fileFailing_ = false;
    return;
  }
  if (fileFailing_) return;
  fileFailing_ = true;
  writeConsoleLine(console_,
                   "Failed to write " + path_ + ": " + sysError("write", error).text + "\n");
}

void LogSink::write(std::string_view lines, std::string_view end) {
  iovec console[2] = {part(lines), part(end)};
  writeAll(console_, console);
  const std::size_t size = lines.size() + end.size();
  if (rotation_.size > 0 && fileBytes_ > 0 && fileBytes_ + size > rotation_.size) rotate();
  iovec file[2] = {part(lines), part(end)};
  const Written written = writeAll(file_.get(), file);
  fileBytes_ += written.bytes;
  noteFileWrite(written.error);
}

void log_output(LogSink& sink, std::string_view message) { sink.write(message, "\n"); }

void writeLines(LogSink& sink, std::string_view lines) { sink.write(lines); }

}  // namespace ledger
