// Log sink: gathered writes to each destination, continued after partial writes; the file's
// rotation and the report of its failed writes.
#include "log/log_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <span>

#include "base/file_opening.h"

namespace ledger {
namespace {

struct Written {
  std::size_t bytes = 0;
  int error = 0;  // errno of the write that failed, or 0
};

// Writes every byte of `parts`, IOV_MAX pieces to a call, going on after a partial write. A
// failed write is not retried (except when interrupted): the log must never stall the request
// loop, and a full disk or a vanished reader stays full or vanished.
// Not base/file_writing.h's writeAll: this one gathers the line and its end into one write, so
// that two servers' lines never interleave within a line on a shared console, counts the bytes
// that got through for the rotation even when a write fails, and gives its failure as an errno,
// which the sink reports once per failing spell instead of failing its caller.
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

// How many generations PATH.1, PATH.2, ... are there now, up to `keep`: only those are shifted,
// so that a large `keep` costs no system call per generation that does not exist.
std::size_t countGenerations(const std::string& path, std::size_t keep) {
  std::size_t count = 0;
  struct stat info {};
  while (count < keep && ::stat(generation(path, count + 1).c_str(), &info) == 0) ++count;
  return count;
}

// PATH.n-1 over PATH.n, ..., PATH over PATH.1, where n is one more than the generations there are
// (at most `keep`: the oldest kept one is replaced); a generation gone meanwhile is skipped. Gives
// the generations there are afterwards.
Result<std::size_t> shiftGenerations(const std::string& path, std::size_t existing,
                                     std::size_t keep) {
  const std::size_t after = std::min(existing + 1, keep);
  for (std::size_t n = after; n >= 1; --n) {
    const std::string from = n == 1 ? path : generation(path, n - 1);
    const std::string to = generation(path, n);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(sysError("rename " + from + " " + to, errno));
    }
  }
  return after;
}

// PATH.keep+1, PATH.keep+2, ... as far as they go on: left by a run with a larger `keep`, they
// would take the disk past what this one's rotation promises.
Result<void> removeGenerationsPast(const std::string& path, std::size_t keep) {
  for (std::size_t n = keep + 1;; ++n) {
    const std::string extra = generation(path, n);
    if (::unlink(extra.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(sysError("unlink " + extra, errno));
    }
  }
}

// The file named `path`, created if missing (a link to the null device keeps the log off disk).
Result<UniqueFd> openLog(const std::string& path, int truncate) {
  auto fd = openForWriting(path, O_RDWR | O_CREAT | O_APPEND | truncate, 0666,
                           Accept::regularFileOrNullDevice);
  if (!fd)
    return std::unexpected(Error{"open " + path + ": " + fd.error().text, fd.error().errnum});
  return fd;
}

// A new file at `path`, just moved away to PATH.1 by the shift: whatever another user put under
// the name since is removed, not written through. With no generation kept (`keep` 0) nothing
// was moved, and the file is cut where it is.
Result<UniqueFd> openNewLog(const std::string& path, std::size_t keep) {
  if (keep == 0) return openLog(path, O_TRUNC);
  auto fd = createExclusive(path, O_RDWR | O_APPEND, 0666, Existing::replace);
  if (!fd)
    return std::unexpected(Error{"open " + path + ": " + fd.error().text, fd.error().errnum});
  return fd;
}

}  // namespace

Result<LogSink> LogSink::create(std::string path, int console, LogRotation rotation) {
  std::size_t generations = 0;
  if (rotation.size > 0) {
    auto shifted = shiftGenerations(path, countGenerations(path, rotation.keep), rotation.keep);
    if (!shifted) return std::unexpected(shifted.error());
    generations = *shifted;
    if (auto removed = removeGenerationsPast(path, rotation.keep); !removed) {
      return std::unexpected(removed.error());
    }
  }
  auto fd = rotation.size > 0 ? openNewLog(path, rotation.keep) : openLog(path, O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  LogSink sink(std::move(path), std::move(*fd), console, rotation);
  sink.generations_ = generations;
  return sink;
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
  const auto shifted = shiftGenerations(path_, generations_, rotation_.keep);
  if (shifted) generations_ = *shifted;
  Result<UniqueFd> fd = shifted ? openNewLog(path_, rotation_.keep)
                                : Result<UniqueFd>(std::unexpected(shifted.error()));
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

void log_output(LogSink& sink, std::string_view line) { sink.write(line, "\n"); }

void writeLines(LogSink& sink, std::string_view lines) { sink.write(lines); }

}  // namespace ledger
