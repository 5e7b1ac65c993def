// File opening: the name opened without following its last component and without waiting on a
// FIFO; a link found there is read through the descriptor its owner was checked on, and its
// target opened the same way; the file is checked once open, so what was checked is written.
#include "core/file_opening.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows them

Error failure(int errnum) { return Error{std::strerror(errnum), errnum}; }

Error refusal(std::string_view reason, int errnum) { return Error{std::string(reason), errnum}; }

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool regularOrNull(const struct stat& info) {
  return S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3));
}

Result<UniqueFd> settle(UniqueFd fd, bool truncate) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure(errno));
  if (!regularOrNull(info)) return std::unexpected(refusal(kNotRegular, EINVAL));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(failure(errno));
  }
  if (truncate && S_ISREG(info.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(failure(errno));
  }
  return fd;
}

// Checks the link `linkInfo` (of `path`) against the rule.
Result<void> linkAllowed(const struct stat& linkInfo, const std::string& path) {
  struct stat directoryInfo {};
  if (::stat(directoryOf(path).c_str(), &directoryInfo) != 0) {
    return std::unexpected(failure(errno));
  }
  const bool othersMayWrite = (directoryInfo.st_mode & S_IWOTH) != 0;
  if (othersMayWrite && linkInfo.st_uid != ::geteuid() && linkInfo.st_uid != directoryInfo.st_uid) {
    return std::unexpected(refusal(kPlantedLink, EACCES));
  }
  return {};
}

// Whether an open with O_NOFOLLOW failed with `errnum` because `path` is a symbolic link: ELOOP,
// or, on some kernels, EACCES for O_CREAT on a link in a sticky directory.
bool isLink(const std::string& path, int errnum) {
  if (errnum == ELOOP) return true;
  struct stat info {};
  return errnum == EACCES && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The target of the link at `path` when the rule lets it be followed (a relative one taken from
// the link's directory); `path` itself when it is no longer a link.
Result<std::string> followableTarget(const std::string& path) {
  const UniqueFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return std::unexpected(failure(errno));
  struct stat linkInfo {};
  if (::fstat(link.get(), &linkInfo) != 0) return std::unexpected(failure(errno));
  if (!S_ISLNK(linkInfo.st_mode)) return path;
  if (auto allowed = linkAllowed(linkInfo, path); !allowed) {
    return std::unexpected(allowed.error());
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) return std::unexpected(failure(errno));
  if (n == 0 || static_cast<std::size_t>(n) == sizeof target) {
    return std::unexpected(failure(ENAMETOOLONG));
  }
  std::string text(target, static_cast<std::size_t>(n));
  if (text.front() == '/') return text;
  return directoryOf(path) + "/" + text;
}

}  // namespace

Result<void> mayFollowLink(const std::string& path) {
  struct stat linkInfo {};
  if (::lstat(path.c_str(), &linkInfo) != 0) return std::unexpected(failure(errno));
  if (!S_ISLNK(linkInfo.st_mode)) return {};
  return linkAllowed(linkInfo, path);
}

Result<UniqueFd> openForWriting(const std::string& path, int flags, mode_t mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    UniqueFd fd(::open(current.c_str(), openFlags, mode));
    if (fd.valid()) return settle(std::move(fd), truncate);
    const int failed = errno;
    if (failed == ENXIO) return std::unexpected(refusal(kNotRegular, EINVAL));  // FIFO, socket
    if (!isLink(current, failed)) return std::unexpected(failure(failed));
    auto target = followableTarget(current);
    if (!target) return std::unexpected(target.error());
    current = std::move(*target);
  }
  return std::unexpected(failure(ELOOP));
}

Result<UniqueFd> createExclusive(const std::string& path, int flags, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(errno));
  UniqueFd fd(
      ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(failure(errno));
  return settle(std::move(fd), false);
}
