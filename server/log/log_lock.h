// The lock that keeps a second server off the log.txt of a live one: an exclusive flock on the
// directory log.txt is in, taken before the log is created, truncated or rotated, and held for
// the server's life. The directory, not the file: a rotation (-r, or a move and SIGUSR1/SIGHUP)
// puts a new file under the name, and a lock on the old one would leave the name unguarded from
// the move to the reopen; the directory stays the same through all of them. Owned by runServer,
// which declares it before the log sink, so that the lock goes last.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ledger {

// Invariants: fd_ is the directory opened by take(), with an exclusive flock on it for as long as
// this LogLock lives. The lock is on the open file description: a forked child shares it (the
// journal's compaction child, which dies with the server), an exec'd program does not (the
// descriptor is close-on-exec), and it is gone when its last holder ends, even by SIGKILL.
class LogLock {
 public:
  // Opens `directory` and locks it without waiting. An Error's text names the directory by its
  // absolute path (absoluteDirectory); errnum is EWOULDBLOCK when another server holds the lock
  // ("log.txt in DIR is in use by another server"), else the errno of the open or the flock
  // that failed ("Failed to lock log.txt in DIR: REASON").
  [[nodiscard]] static Result<LogLock> take(const std::string& directory);

 private:
  explicit LogLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

// `directory` as an absolute path, for texts: itself when it starts with '/', else after the
// working directory as getcwd gives it (symbolic links resolved), "." giving that alone; left as
// it is when the working directory has no name the system can give.
std::string absoluteDirectory(const std::string& directory);

}  // namespace ledger
