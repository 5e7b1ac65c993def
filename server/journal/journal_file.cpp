// The journal file's system calls: open, lock, replay and sync at start; the reservation ahead of
// the end; append and sync; a compaction's file put in place (journal_compaction.cpp writes it).
#include "journal/journal_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/file_opening.h"
#include "base/file_writing.h"
#include "base/random_draw.h"
#include "journal/journal_compaction.h"
#include "journal/journal_format.h"
#include "journal/journal_replay.h"

namespace ledger {
namespace {

long monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

// The journal's bytes, mapped read-only for the replay: no copy, no zero-filled buffer.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (size_ > 0) ::munmap(data_, size_);
  }

  [[nodiscard]] Result<void> map(int fd, const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return {};  // a device has nothing to replay
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::unexpected(sysError("mmap", errno));
    ::madvise(data, size, MADV_SEQUENTIAL);
    data_ = data;
    size_ = size;
    return {};
  }

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Puts a new journal (its header under a fresh salt) under `path`, where no file is, whole: the
// header is written to PATH.tmp (created exclusively; a crash's leftover is replaced), synced,
// and only then renamed to `path` (never over a journal another server created a moment ago), so
// no crash leaves a file of a header's size without the header. The file is locked before it has
// the name. The directory's sync is the start's (Journal::open). An Error's text is the reason
// alone when the creation itself failed (`created` false), else the step, the temporary file and
// the reason; errnum EEXIST when `path` appeared meanwhile.
Result<UniqueFd> createJournal(const std::string& path, bool& created) {
  const std::string tmpPath = path + ".tmp";
  created = false;
  auto made = createExclusive(tmpPath, O_RDWR | O_APPEND, 0600, Existing::replace);
  if (!made) return std::unexpected(made.error());
  created = true;
  UniqueFd fd = std::move(*made);
  const auto fail = [&](const Error& e) {
    ::unlink(tmpPath.c_str());
    return std::unexpected(e);
  };
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(sysError("flock " + tmpPath, errno));
  auto salt = drawRandom<journal::Salt>();
  if (!salt) return fail(salt.error());
  std::string header;
  journal::appendHeader(header, *salt);
  if (auto w = writeAll(fd.get(), header); !w) {
    return fail(sysError("write " + tmpPath, w.error().errnum));
  }
  if (::fsync(fd.get()) != 0) return fail(sysError("fsync " + tmpPath, errno));
  if (::renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(sysError("rename " + tmpPath, errno));
  }
  return fd;
}

// Opens and locks `path` (base/file_opening.h: no planted link followed, no FIFO or device
// taken), creating it whole (createJournal) when there is none. Compaction renames a new file
// over the journal, so a server that locked the file a moment before the rename holds a file that
// is no longer the journal: it opens the path again. `created` tells whether this open made the
// file: a mistyped path is then told apart from an empty journal.
Result<UniqueFd> openLocked(const std::string& path, bool& created) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto opened = openForWriting(path, O_RDWR | O_APPEND, 0600);
    created = false;
    struct stat there {};
    // A dangling link is refused as before: no name is put in its place.
    if (!opened && opened.error().errnum == ENOENT && ::lstat(path.c_str(), &there) != 0 &&
        errno == ENOENT) {
      bool tmpCreated = false;
      opened = createJournal(path, tmpCreated);
      if (!opened && opened.error().errnum == EEXIST && tmpCreated) continue;
      if (!opened && tmpCreated) {
        return std::unexpected(
            Error{"Failed to write journal " + path + ": " + opened.error().text});
      }
      created = static_cast<bool>(opened);
    }
    if (!opened) {
      return std::unexpected(Error{"Failed to open journal " + path + ": " + opened.error().text});
    }
    UniqueFd fd = std::move(*opened);
    if (!created && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return std::unexpected(Error{"Journal " + path + " is in use by another server"});
      }
      return std::unexpected(Error{"Failed to lock journal " + path + ": " + std::strerror(errno)});
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
  }
  return std::unexpected(Error{"Journal " + path + " keeps being replaced"});
}

// Copies the bytes a start is about to cut off beside the journal, as PATH.torn-OFFSET, so that
// nothing is lost should they be more than a crash's leftover after all. Created exclusively: a
// copy an earlier start kept under that name stays, and the first free of PATH.torn-OFFSET.1 to
// .99 is taken. The copy and its directory are synced before the cut. Gives the copy's name; an
// Error's text names the step and the copy.
Result<std::string> copyTornTail(const std::string& path, std::size_t offset,
                                 std::string_view tail) {
  const std::string name = path + ".torn-" + std::to_string(offset);
  for (int suffix = 0; suffix < 100; ++suffix) {
    const std::string copy = suffix == 0 ? name : name + "." + std::to_string(suffix);
    auto created = createExclusive(copy, O_WRONLY, 0600, Existing::refuse);
    if (!created && created.error().errnum == EEXIST) continue;
    if (!created) return std::unexpected(sysError("open " + copy, created.error().errnum));
    const auto fail = [&](const Error& e) {
      ::unlink(copy.c_str());
      return std::unexpected(e);
    };
    if (auto w = writeAll(created->get(), tail); !w) {
      return fail(sysError("write " + copy, w.error().errnum));
    }
    if (::fsync(created->get()) != 0) return fail(sysError("fsync " + copy, errno));
    if (auto s = syncDirectoryOf(path); !s) return fail(s.error());
    return copy;
  }
  return std::unexpected(sysError("open " + name + ".99", EEXIST));
}

}  // namespace

Journal::Journal(std::string path, UniqueFd fd, std::size_t size, std::size_t live,
                 journal::Salt salt, std::uint32_t version)
    : path_(std::move(path)),
      tmpPath_(path_ + ".tmp"),
      fd_(std::move(fd)),
      fileBytes_(size),
      syncedBytes_(size),
      live_(live),
      salt_(salt),
      version_(version),
      reserved_(size),
      compaction_(tmpPath_) {}

Journal::Journal(Journal&& other) noexcept
    : path_(std::move(other.path_)),
      tmpPath_(std::move(other.tmpPath_)),
      fd_(std::move(other.fd_)),
      fileBytes_(other.fileBytes_.load()),
      queuedBound_(other.queuedBound_.load()),
      syncedBytes_(other.syncedBytes_),
      appended_(other.appended_.load()),
      synced_(other.synced_.load()),
      failed_(other.failed_.load()),
      queued_(std::move(other.queued_)),
      queuedEntries_(std::move(other.queuedEntries_)),
      live_(other.live_),
      salt_(other.salt_),
      version_(other.version_),
      reserved_(other.reserved_),
      reserving_(other.reserving_),
      accepting_(other.accepting_),
      nextRetry_(other.nextRetry_),
      frame_(std::move(other.frame_)),
      nextTry_(other.nextTry_),
      compactions_(other.compactions_),
      compaction_(std::move(other.compaction_)),
      closer_(std::move(other.closer_)) {}

// The closer is joined first; then the members go in reverse order, a compaction's child before
// the journal's descriptor.
Journal::~Journal() {
  if (closer_.joinable()) closer_.join();
}

Result<Journal> Journal::open(const std::string& path, RecordStore& store, Restored& restored) {
  auto fd = openLocked(path, restored.created);
  if (!fd) return std::unexpected(fd.error());
  const auto fail = [&](const Error& e) {
    return std::unexpected(Error{"Failed to write journal " + path + ": " + e.text});
  };
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(sysError("fstat", errno));
  MappedFile mapped;
  if (auto m = mapped.map(fd->get(), info); !m) {
    return std::unexpected(Error{"Failed to read journal " + path + ": " + m.error().text});
  }
  const std::string_view bytes = mapped.bytes();
  // Sized once for the entries the frames hold (up to a bound: they may be of few keys), so
  // that a big journal does not rebuild the table again and again; never for what a frame merely
  // claims.
  store.reserve(journal::recordsToReserve(bytes));
  std::size_t live = 0;
  const journal::ScanResult scan = journal::replay(bytes, store, &live);
  if (scan.status != journal::ScanStatus::whole && scan.status != journal::ScanStatus::tornTail) {
    return std::unexpected(Error{journal::refusal(path, scan)});
  }
  restored.records = store.messages().size();
  restored.droppedBytes = bytes.size() - scan.goodEnd;
  if (restored.droppedBytes > 0) {
    auto copy = copyTornTail(path, scan.goodEnd, bytes.substr(scan.goodEnd));
    if (!copy) return fail(copy.error());
    restored.tornCopy = std::move(*copy);
    if (::ftruncate(fd->get(), static_cast<off_t>(scan.goodEnd)) != 0) {
      return fail(sysError("ftruncate", errno));
    }
  }
  std::size_t size = scan.goodEnd;
  journal::Salt salt = scan.salt;
  std::uint32_t version = scan.version;
  if (size == 0) {  // empty, or only the start of a header: a file that was never a journal yet
    auto drawn = drawRandom<journal::Salt>();
    if (!drawn) return fail(drawn.error());
    salt = *drawn;
    version = journal::kFormatVersion;
    std::string header;
    journal::appendHeader(header, salt);
    if (auto w = writeAll(fd->get(), header); !w) return fail(w.error());
    size = header.size();
  }
  // Whatever is there is made durable before any client is told of it: the entries a killed
  // server wrote but never synced, a torn tail's cut, and the name itself, which a compaction's
  // rename whose directory sync failed could still lose.
  if (S_ISREG(info.st_mode) && ::fsync(fd->get()) != 0) return fail(sysError("fsync", errno));
  if (auto s = syncDirectoryOf(path); !s) return fail(s.error());
  Journal journal(path, std::move(*fd), size, live, salt, version);
  std::string failure;
  std::string note;
  auto accepted = journal.tryToAccept(store, failure, note);
  if (!accepted) return fail(accepted.error());
  restored.upgraded = version == journal::v1::kFormatVersion && journal.version_ != version;
  restored.noReservation = note;
  journal.accepting_ = *accepted;
  if (!*accepted) restored.full = failure;
  return journal;
}

bool Journal::retryDue() { return monotonicSeconds() >= nextRetry_; }

Result<bool> Journal::tryToAccept(const RecordStore& store, std::string& failure,
                                  std::string& note) {
  nextRetry_ = monotonicSeconds() + 1;
  if (version_ == journal::v1::kFormatVersion) {
    auto upgraded = upgrade(store, failure);
    if (!upgraded) return std::unexpected(upgraded.error());
    if (!failure.empty()) return false;
  }
  return reserveAhead(failure, note);
}

bool Journal::reserveAhead(std::string& failure, std::string& note) {
  const std::size_t end = this->end();
  if (!reserving_ || reserved_ - end >= journal::kMaxBatchFrame) return true;
  for (std::size_t step = kReserveStep;; step = std::max(step / 2, journal::kMaxBatchFrame)) {
    const auto reserved = reserveRoom(fd_.get(), end, step);
    if (reserved) {
      reserved_ = end + step;
      return true;
    }
    const int failed = reserved.error().errnum;
    if (failed == EOPNOTSUPP || failed == ENOSYS || failed == ENODEV) {
      // Without a reservation a full disk fails a write, and the server exits as it always did.
      note = "Journal " + path_ + ": no room can be reserved on its file system (" +
             reserved.error().text + "), writing without a reservation";
      reserving_ = false;
      return true;
    }
    if (!outOfRoom(failed) || step == journal::kMaxBatchFrame) {
      failure = reserved.error().text;
      return false;
    }
  }
}

Result<void> Journal::upgrade(const RecordStore& store, std::string& failure) {
  const auto fail = [&](const Error& e) {
    failure = e.text;
    ::unlink(tmpPath_.c_str());
    return Result<void>{};
  };
  const auto salt = drawRandom<journal::Salt>();
  if (!salt) return fail(salt.error());
  auto created = createExclusive(tmpPath_, O_RDWR | O_APPEND, 0600, Existing::replace);
  if (!created) {
    return fail(Error{"open " + tmpPath_ + ": " + created.error().text, created.error().errnum});
  }
  UniqueFd fd = std::move(*created);
  // Locked before it is the journal, so that no server starts on it in between.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(sysError("flock " + tmpPath_, errno));
  // The whole snapshot's room first: on a full disk this rewrite, tried again each second while
  // insertions are refused, then fails at once instead of writing until no room is left.
  if (auto reserved = reserveRoom(fd.get(), 0, live_);
      !reserved && outOfRoom(reserved.error().errnum)) {
    return fail(sysError("fallocate " + tmpPath_, reserved.error().errnum));
  }
  if (auto written = writeSnapshotTo(fd.get(), store, *salt); !written) {
    return fail(sysError("writing " + tmpPath_, written.error().errnum));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(sysError("fstat " + tmpPath_, errno));
  if (auto renamed = renameOver(tmpPath_, path_); !renamed) return fail(renamed.error());
  {
    const std::lock_guard lock(syncMutex_);
    fd_ = std::move(fd);
    fileBytes_.store(static_cast<std::size_t>(info.st_size));
    syncedBytes_ = fileBytes_.load();
    salt_ = *salt;
    dropQueue();
  }
  reserved_ = fileBytes_.load();
  version_ = journal::kFormatVersion;
  return syncDirectoryOf(path_);
}

Result<std::uint64_t> Journal::append(const JournalBatch& batch) {
  if (failed_.load()) return std::unexpected(Error{"an earlier write or sync failed"});
  const std::string_view entries = batch.entries();
  const std::uint64_t number = appended_.load(std::memory_order_relaxed) + 1;
  {
    const std::lock_guard lock(queueMutex_);
    queuedEntries_ += entries;
    queued_.push_back(Queued{number, queuedEntries_.size(), batch.count()});
    queuedBound_.store(queuedBound_.load() + journal::kFrameHeaderSize + entries.size());
  }
  live_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(live_) + batch.liveDelta());
  compaction_.committed(entries);
  appended_.store(number, std::memory_order_release);
  return number;
}

// Whoever finds its batch not yet synced takes the sync mutex; once it has it, a commit that ran
// meanwhile may have covered the batch already. Otherwise it writes and syncs queued batches, a
// frame at a time, until its own is durable; batches queued while it syncs wait for the next
// frame. Meanwhile the other workers go on receiving, handling and appending under the lock of
// the order, which this never takes.
Result<void> Journal::syncThrough(std::uint64_t batch) {
  if (synced_.load(std::memory_order_acquire) >= batch && !failed_.load()) return {};
  const std::lock_guard lock(syncMutex_);
  while (synced_.load(std::memory_order_acquire) < batch) {
    if (failed_.load()) return std::unexpected(Error{"an earlier write or sync failed"});
    Error error;
    if (!writeQueued(error)) return std::unexpected(error);
  }
  if (failed_.load()) return std::unexpected(Error{"an earlier write or sync failed"});
  return {};
}

// One frame of at most one torn batch's bytes and kMaxFrameEntries entries: a single batch
// always fits, and a tear never takes more than the reader allows for. The batches taken leave
// the queue's bound only once their bytes are counted in the file's, so that end() never falls
// short of what the file will take, on which the reservation relies.
bool Journal::writeQueued(Error& error) {
  std::size_t taken = 0;
  std::size_t length = 0;
  std::uint64_t through = 0;
  frame_.clear();
  {
    const std::lock_guard lock(queueMutex_);
    std::size_t count = 0;
    for (; taken < queued_.size(); ++taken) {
      const Queued& next = queued_[taken];
      if (taken > 0 && (journal::kFrameHeaderSize + next.end > journal::kMaxTornBatch ||
                        count + next.count > journal::kMaxFrameEntries)) {
        break;
      }
      count += next.count;
    }
    if (taken == 0) return true;  // nothing queued: what was asked for is synced already
    length = queued_[taken - 1].end;
    through = queued_[taken - 1].number;
    journal::appendFrames(frame_, salt_, std::string_view(queuedEntries_).substr(0, length));
  }
  if (auto w = writeAll(fd_.get(), frame_); !w) {
    failed_.store(true);
    error = w.error();
    return false;
  }
  fileBytes_.store(fileBytes_.load() + frame_.size());
  {
    const std::lock_guard lock(queueMutex_);
    queuedEntries_.erase(0, length);
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    for (Queued& left : queued_) left.end -= length;
    queuedBound_.store(queuedBound_.load() - taken * journal::kFrameHeaderSize - length);
  }
  if (auto s = syncData(fd_.get()); !s) {
    failed_.store(true);
    error = s.error();
    return false;
  }
  syncedBytes_ = fileBytes_.load();
  synced_.store(through, std::memory_order_release);
  return true;
}

void Journal::dropQueue() {
  const std::lock_guard lock(queueMutex_);
  queued_.clear();
  queuedEntries_.clear();
  queuedBound_.store(0);
  synced_.store(appended_.load());
}

Result<void> Journal::commit(const JournalBatch& batch) {
  auto number = append(batch);
  if (!number) return std::unexpected(number.error());
  auto synced = syncThrough(*number);
  if (!synced) cutBack();
  return synced;
}

// After a failed write or sync the server exits; what it wrote after the last sync goes first,
// so that the restart finds the file as it was after the last synced batch. Best effort: should
// the cut fail too, the restart's reader takes those bytes for the torn tail they are.
void Journal::cutBack() {
  failed_.store(true);
  const std::lock_guard lock(syncMutex_);
  if (::ftruncate(fd_.get(), static_cast<off_t>(syncedBytes_)) == 0) (void)::fdatasync(fd_.get());
  fileBytes_.store(syncedBytes_);
  reserved_ = syncedBytes_;
}

bool Journal::compactionDue() const {
  const std::size_t size = end();
  return size > kCompactFrom && size > 2 * live_ && size >= nextTry_;
}

Result<void> Journal::finishCompaction(std::string& failure) {
  auto finished = compaction_.finish();
  if (!finished) {
    failure = finished.error().text;
    return {};
  }
  if (auto renamed = renameOver(tmpPath_, path_); !renamed) {
    failure = renamed.error().text;
    return {};
  }
  replaceFile(std::move(finished->fd), finished->size, finished->salt);
  // The rename is not durable until the directory is synced: a power cut could bring back the
  // old journal without the entries appended from now on.
  return syncDirectoryOf(path_);
}

void Journal::replaceFile(UniqueFd fd, std::size_t size, journal::Salt salt) {
  if (closer_.joinable()) closer_.join();
  // The closer takes no signal: SIGUSR1 must interrupt the request loop's receive, not it.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  // A commit under way writes and syncs the old file: it ends before the file is taken from it.
  // The new file holds the old one's records and the queued batches (they were committed since
  // the fork), all synced.
  const std::lock_guard lock(syncMutex_);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  closer_ = std::thread([old = std::move(fd_)]() mutable { old.reset(); });
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  fd_ = std::move(fd);
  fileBytes_.store(size);
  syncedBytes_ = size;
  salt_ = salt;
  dropQueue();
  // The new file has no room reserved yet: the next batch's check makes it.
  reserved_ = size;
}

void Journal::compactionFailed() {
  compaction_.abandon();
  nextTry_ = 2 * end();
}

}  // namespace ledger
