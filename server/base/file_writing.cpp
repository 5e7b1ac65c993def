// File writing: the system calls, each failure turned into an Error once, where it happens.
#include "base/file_writing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_opening.h"
#include "base/unique_fd.h"

namespace ledger {

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("write", errno));
    if (n == 0) return std::unexpected(sysError("write", EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> syncData(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(sysError("fdatasync", errno));
  return {};
}

Result<void> reserveRoom(int fd, std::size_t from, std::size_t length) {
  int result = 0;
  do {
    result =
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(sysError("fallocate", errno));
  return {};
}

bool outOfRoom(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> syncDirectoryOf(const std::string& path) {
  const std::string dir = directoryOf(path);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(sysError("fsync " + dir, errno));
  return {};
}

Result<void> renameOver(const std::string& tmpPath, const std::string& path) {
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    return std::unexpected(sysError("rename " + tmpPath, errno));
  }
  return {};
}

namespace {

// The mode, whatever the umask, and the bytes: installFile's steps between the creation and the
// rename. The file is the one just created, never a planted one: its mode is ours to set.
Result<void> fill(const UniqueFd& fd, const std::string& tmpPath, std::string_view bytes,
                  mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(sysError("fchmod " + tmpPath, errno));
  if (auto written = writeAll(fd.get(), bytes); !written) {
    return std::unexpected(sysError("write " + tmpPath, written.error().errnum));
  }
  return {};
}

}  // namespace

Result<void> installFile(const std::string& tmpPath, const std::string& path,
                         std::string_view bytes, mode_t mode) {
  auto created = createExclusive(tmpPath, O_WRONLY, mode, Existing::replace);
  if (!created) {
    return std::unexpected(
        Error{"open " + tmpPath + ": " + created.error().text, created.error().errnum});
  }
  UniqueFd fd = std::move(*created);
  auto installed = fill(fd, tmpPath, bytes, mode);
  fd.reset();
  if (installed) installed = renameOver(tmpPath, path);
  // Only a file this call opened is removed: a part of the bytes is of use to no reader, and the
  // room it takes may be what the next try needs.
  if (!installed) ::unlink(tmpPath.c_str());
  return installed;
}

}  // namespace ledger
