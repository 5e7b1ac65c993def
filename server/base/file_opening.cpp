// File opening: a name opened without following its last component (O_NOFOLLOW) and without
// waiting on a FIFO (O_NONBLOCK); a link found there is read and held to the rule in the header
// before its target is opened the same way; the file is checked once it is open, so that what
// was checked is what is written.
#include "base/file_opening.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_writing.h"

namespace ledger {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows them

Error failure(int errnum) { return Error{std::strerror(errnum), errnum}; }

Error refusal(std::string_view reason, int errnum) { return Error{std::string(reason), errnum}; }

bool takes(const struct stat& info, Accept accept) {
  if (S_ISREG(info.st_mode)) return true;
  return accept == Accept::regularFileOrNullDevice && S_ISCHR(info.st_mode) &&
         info.st_rdev == makedev(1, 3);
}

// The descriptor just opened, checked to be a file `accept` takes, made blocking again and, when
// asked, cut to nothing: a FIFO or a device is closed untouched.
Result<UniqueFd> settle(UniqueFd fd, bool truncate, Accept accept) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure(errno));
  if (!takes(info, accept)) return std::unexpected(refusal(kNotRegular, EINVAL));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(failure(errno));
  }
  if (truncate && S_ISREG(info.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(failure(errno));
  }
  return fd;
}

// An open with O_NONBLOCK that found a FIFO without a reader, or a socket, fails with ENXIO:
// told as what it is, as the same name opened for reading would be.
Error openFailure(const std::string& path, int errnum) {
  struct stat info {};
  if (errnum == ENXIO && ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return refusal(kNotRegular, EINVAL);
  }
  return failure(errnum);
}

// Whether an open with O_NOFOLLOW failed with `errnum` because `path` is a symbolic link: ELOOP,
// or, on some kernels, EACCES for O_CREAT on a link in a sticky directory.
bool isLink(const std::string& path, int errnum) {
  if (errnum == ELOOP) return true;
  struct stat info {};
  return errnum == EACCES && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Where the link at `path` leads, if the rule lets it be followed: its target, a relative one
// taken from the link's directory. The link is read through the descriptor its owner was checked
// on. `path` itself when it is no longer a link (replaced meanwhile): it is opened again.
Result<std::string> followableTarget(const std::string& path) {
  const UniqueFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return std::unexpected(failure(errno));
  struct stat linkInfo {};
  if (::fstat(link.get(), &linkInfo) != 0) return std::unexpected(failure(errno));
  if (!S_ISLNK(linkInfo.st_mode)) return path;
  const std::string directory = directoryOf(path);
  struct stat directoryInfo {};
  if (::stat(directory.c_str(), &directoryInfo) != 0) return std::unexpected(failure(errno));
  const bool othersMayWrite = (directoryInfo.st_mode & S_IWOTH) != 0;
  if (othersMayWrite && linkInfo.st_uid != ::geteuid() && linkInfo.st_uid != directoryInfo.st_uid) {
    return std::unexpected(refusal(kPlantedLink, EACCES));
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
  if (n < 0) return std::unexpected(failure(errno));
  if (n == 0 || static_cast<std::size_t>(n) == sizeof target) {
    return std::unexpected(failure(ENAMETOOLONG));
  }
  std::string text(target, static_cast<std::size_t>(n));
  if (text.front() == '/') return text;
  return directory + "/" + text;
}

Result<UniqueFd> openNamed(std::string path, int flags, mode_t mode, Accept accept) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int links = 0; links <= kMaxLinks; ++links) {
    UniqueFd fd(::open(path.c_str(), openFlags, mode));
    if (fd) return settle(std::move(fd), truncate, accept);
    const int failed = errno;
    if (!isLink(path, failed)) return std::unexpected(openFailure(path, failed));
    auto target = followableTarget(path);
    if (!target) return std::unexpected(target.error());
    path = std::move(*target);
  }
  return std::unexpected(failure(ELOOP));
}

}  // namespace

Result<UniqueFd> openForReading(const std::string& path, int extraFlags) {
  return openNamed(path, O_RDONLY | extraFlags, 0, Accept::regularFile);
}

Result<UniqueFd> openForWriting(const std::string& path, int flags, mode_t mode, Accept accept) {
  return openNamed(path, flags, mode, accept);
}

Result<UniqueFd> createExclusive(const std::string& path, int flags, mode_t mode,
                                 Existing existing) {
  if (existing == Existing::replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(failure(errno));
  }
  UniqueFd fd(
      ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(failure(errno));
  return settle(std::move(fd), false, Accept::regularFile);
}

}  // namespace ledger
