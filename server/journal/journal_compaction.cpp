// Compaction: the child's snapshot, its progress, and the entries appended after it.
#include "journal/journal_compaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/file_opening.h"
#include "base/file_writing.h"
#include "base/random_draw.h"
#include "journal/journal_replay.h"

namespace ledger {
namespace {

constexpr std::size_t kSnapshotPiece = std::size_t{1} << 20;

// The compacting child: the store as it was at the fork, one entry a record, into `fd` (PATH.tmp,
// created by the parent), which takes `size` bytes. Returns the exit status: 0, or the errno of
// the step that failed.
int writeSnapshotChild(const RecordStore& store, int fd, std::size_t size, journal::Salt salt,
                       pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return ESRCH;
  // Neither the socket nor the journal's lock may outlive the server in this process: every
  // descriptor but the snapshot's goes (a range below 3 is refused, harmlessly).
  ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, UINT_MAX, 0);
  // A snapshot that does not fit fails here, before it takes the disk's last free room from the
  // journal's next reservation.
  if (auto reserved = reserveRoom(fd, 0, size); !reserved && outOfRoom(reserved.error().errnum)) {
    return reserved.error().errnum;
  }
  auto written = writeSnapshotTo(fd, store, salt);
  // Never 0 for a failure: the parent would take the snapshot for a whole one.
  return written ? 0 : (written.error().errnum != 0 ? written.error().errnum : EIO);
}

}  // namespace

Result<void> writeSnapshotTo(int fd, const RecordStore& store, journal::Salt salt) {
  Result<void> written;
  journal::writeSnapshot(store, salt, kSnapshotPiece, [&](std::string_view piece) {
    written = writeAll(fd, piece);
    return written.has_value();
  });
  if (!written) return written;
  return syncData(fd);
}

Compaction::Compaction(Compaction&& other) noexcept
    : tmpPath_(std::move(other.tmpPath_)),
      file_(std::move(other.file_)),
      child_(std::exchange(other.child_, -1)),
      salt_(other.salt_),
      sinceFork_(std::move(other.sinceFork_)) {}

Compaction::~Compaction() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

bool Compaction::start(const RecordStore& store, std::size_t size, std::string& failure) {
  const auto salt = drawRandom<journal::Salt>();
  if (!salt) {
    failure = salt.error().text;
    return false;
  }
  // Created here, not in the child: whatever was under the name is gone, never written through,
  // and the file the child writes is the one finish() completes, not one put there meanwhile.
  auto created = createExclusive(tmpPath_, O_WRONLY | O_APPEND, 0600, Existing::replace);
  if (!created) {
    failure = "open " + tmpPath_ + ": " + created.error().text;
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = sysError("fork", errno).text;
    ::unlink(tmpPath_.c_str());
    return false;
  }
  if (pid == 0) ::_exit(writeSnapshotChild(store, created->get(), size, *salt, parent));
  file_ = std::move(*created);
  child_ = pid;
  salt_ = *salt;
  sinceFork_.clear();
  return true;
}

Compaction::Progress Compaction::progress(std::string& failure) {
  int status = 0;
  const pid_t done = ::waitpid(child_, &status, WNOHANG);
  if (done == 0) return Progress::running;
  child_ = -1;
  if (done < 0) {
    failure = sysError("waitpid", errno).text;
    return Progress::failed;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Progress::done;
  if (WIFEXITED(status)) {
    failure = std::string("writing ") + tmpPath_ + ": " + std::strerror(WEXITSTATUS(status));
  } else {
    failure = "the compacting process ended by signal " + std::to_string(WTERMSIG(status));
  }
  return Progress::failed;
}

Result<Compaction::Finished> Compaction::finish() {
  Finished finished;
  finished.fd = std::move(file_);
  // Locked before it is the journal, so that no server starts on it in between.
  if (::flock(finished.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(sysError("flock " + tmpPath_, errno));
  }
  // The entries since the fork go in again under the new file's salt.
  std::string frames;
  journal::appendFrames(frames, salt_, sinceFork_);
  if (auto w = writeAll(finished.fd.get(), frames); !w) return std::unexpected(w.error());
  if (auto s = syncData(finished.fd.get()); !s) return std::unexpected(s.error());
  struct stat info {};
  if (::fstat(finished.fd.get(), &info) != 0) {
    return std::unexpected(sysError("fstat " + tmpPath_, errno));
  }
  finished.size = static_cast<std::size_t>(info.st_size);
  finished.salt = salt_;
  sinceFork_.clear();
  sinceFork_.shrink_to_fit();
  return finished;
}

void Compaction::abandon() {
  file_.reset();
  ::unlink(tmpPath_.c_str());
  sinceFork_.clear();
  sinceFork_.shrink_to_fit();
}

}  // namespace ledger
