// The log's lock: open the directory, flock it exclusively without waiting, word the refusal.
#include "log/log_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ledger {

Result<LogLock> LogLock::take(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An fd that failed to open is false, so errno below comes from the open; otherwise it comes
  // from the flock.
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LogLock(std::move(fd));
  // Saved before absoluteDirectory, whose getcwd may change errno.
  const int failed = errno;
  const std::string shown = absoluteDirectory(directory);
  // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK instead of a wait.
  if (failed == EWOULDBLOCK) {
    return std::unexpected(Error{"log.txt in " + shown + " is in use by another server", failed});
  }
  return std::unexpected(
      Error{"Failed to lock log.txt in " + shown + ": " + std::strerror(failed), failed});
}

std::string absoluteDirectory(const std::string& directory) {
  if (directory.starts_with('/')) return directory;
  char working[PATH_MAX];
  // With no name for the working directory, the relative text stays as given.
  if (::getcwd(working, sizeof working) == nullptr) return directory;
  // "." gives the working directory alone, not "DIR/.".
  if (directory == ".") return working;
  return std::string(working) + "/" + directory;
}

}  // namespace ledger
