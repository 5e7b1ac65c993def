// The journal file: opened, locked, replayed and made durable at start; room reserved ahead of
// its end so that a full disk refuses insertions instead of failing a write; each batch's
// insertions appended as one frame and synced before its replies go out; compacted in a child
// process while requests are answered. Owned by runServer and used only on the request loop's
// thread. docs/journal.md says why each step is taken in its order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "journal/journal_batch.h"
#include "journal/journal_compaction.h"
#include "journal/journal_format.h"
#include "store/record_store.h"

namespace ledger {

// Invariants, between calls:
// - Guarded by the caller's lock of the order (`mutex`): everything but what the two mutexes
//   and the atomics guard. syncMutex_ guards syncedBytes_, frame_ and every use of fd_ outside
//   that lock (the group commit's write and fdatasync); fd_ and salt_ are replaced only with both
//   held.
//   queueMutex_ guards queued_ and queuedEntries_. Lock order: `mutex`, syncMutex_, queueMutex_.
// - fd_ is the file named path_, locked (flock) for as long as this Journal holds it; a rename
//   over path_ (a compaction's, a rewrite's) is followed by replacing fd_ at once.
// - Batches are numbered from 1 in the order they were appended (appended_ the last). A batch
//   appended is queued (its entries in queuedEntries_) until a group commit writes it; written
//   batches are in the file, each in one frame whole, and those up to synced_ are durable, as is
//   every byte up to syncedBytes_ (<= fileBytes_). A file replaced is synced whole and holds every
//   batch appended: the queue is emptied and synced_ moves to appended_.
// - At most one frame is written and not yet synced at any time: a group commit writes one frame
//   (the queued batches that fit one torn batch's bytes, kMaxTornBatch) and syncs it before the
//   next, so a power cut tears at most the last frame, as the reader expects of the file.
// - end() = fileBytes_ + queuedBound_, queuedBound_ the frame bytes of the queued batches, each
//   counted as a frame of its own: the most the file will take once they are all written.
// - failed_: a write or a sync failed. Nothing is appended or written after it, syncThrough fails
//   from then on, and cutBack() takes the file back to syncedBytes_, so that nothing of a batch
//   whose frame was not synced is ever acknowledged.
// - While reserving_, room is allocated up to reserved_ >= end(). Once makeRoomForBatch said yes,
//   that room holds one largest batch's frame (kMaxBatchFrame) past end(), so the batch's write
//   cannot fail for want of room.
// - version_ is 1 only until a version 1 journal has been rewritten; no insertion is accepted,
//   so none appended, before.
// - live_ is what a snapshot of the store's records would take, kept by each commit.
// - At most one compaction runs (compaction_); none starts before the file reaches nextTry_.
// - closer_ closes at most one replaced file at a time and is joined before the next and at the
//   end.
class Journal {
 public:
  // What the start found and did, for its log lines.
  struct Restored {
    std::size_t records = 0;
    std::size_t droppedBytes = 0;  // of a torn tail, cut off
    std::string tornCopy;          // where the bytes cut off were copied first
    bool upgraded = false;         // a version 1 journal, rewritten in version 2
    std::string noReservation;     // why no room can be reserved on its file system, if so
    std::string full;              // why insertions are refused from the start, if they are
    bool created = false;          // there was no file: this start made it
  };

  // Opens (creating it whole, header and all, with mode 0600; a link planted by another user, a
  // FIFO or a device is refused, as base/file_opening.h says) and locks `path`, replays it into
  // `store`, copies a torn tail beside it (PATH.torn-OFFSET) and cuts it off, syncs the file and
  // its directory, rewrites a version 1 journal in version 2 and reserves room ahead. An Error's
  // text is the whole log line: a journal in use, damaged, not ours, or not readable or writable. A
  // refused journal is left as it was. A journal that has no room (for the reservation or the
  // rewrite) opens refusing insertions.
  [[nodiscard]] static Result<Journal> open(const std::string& path, RecordStore& store,
                                            Restored& restored);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  const std::string& path() const { return path_; }
  // For the metrics: the file's size, and the compactions finished.
  std::size_t size() const { return fileBytes_.load(); }
  std::uint64_t compactions() const { return compactions_; }

  // Called at the start of each batch, before its requests are handled: makes room for one
  // largest batch ahead of the end (reserving disk; for a version 1 journal, first rewriting it)
  // and says whether the batch may take insertions. When the room cannot be made, insertions are
  // refused until a later try (at most one a second, at the start of a batch) makes it. Each
  // change is logged through `logLine`. An Error (a directory sync that failed after a rewrite's
  // rename) means the journal's state on disk is unknown, as after a failed commit.
  template <class LogLine>
  [[nodiscard]] Result<bool> makeRoomForBatch(const RecordStore& store, LogLine&& logLine);

  // Queues the batch's entries (at most one batch's) to be written, in the order of the calls, and
  // gives the batch's number for syncThrough. Under the lock of the order, so that the journal
  // follows the batches' order. An Error is the reason, for "Failed to write journal PATH:
  // <reason>": an earlier write or sync failed, and nothing may be acknowledged from now on.
  [[nodiscard]] Result<std::uint64_t> append(const JournalBatch& batch);

  // Makes every batch up to `batch` durable, the group commit: whoever finds its batch not yet
  // synced writes the queued batches, as many as one frame of one torn batch's bytes takes, and
  // syncs them with one fdatasync; the workers whose batches it took find them covered, and the
  // others go on receiving, handling and appending meanwhile. Called by any worker, the lock of
  // the order not held. An Error (this write's or sync's, or an earlier one's) means nothing of a
  // batch not yet synced may be sent: the caller stops the server and, under the lock of the
  // order, calls cutBack().
  [[nodiscard]] Result<void> syncThrough(std::uint64_t batch);

  // The number of the last batch appended (0: none yet), for a batch that must not send before
  // what it may show is durable.
  std::uint64_t lastFrame() const { return appended_.load(std::memory_order_acquire); }

  // append, then syncThrough, and after a failed sync cutBack(): one batch committed alone.
  [[nodiscard]] Result<void> commit(const JournalBatch& batch);

  // After a failure: takes the file back to the bytes last synced (best effort), so that the
  // restart finds it as it was after the last durable frame.
  void cutBack();

  // Called after each batch is sent: starts a compaction when the journal has grown past twice
  // its live records and past kCompactFrom, and finishes one whose child is done. A failed
  // compaction is logged through `logLine` and leaves the old journal in use; an Error means the
  // journal's state on disk is unknown, as after a failed commit.
  template <class LogLine>
  [[nodiscard]] Result<void> maintain(const RecordStore& store, LogLine&& logLine);

  static constexpr std::size_t kCompactFrom = std::size_t{1} << 20;
  // Room is reserved this much at a time while the disk has it, in halves of it down to one
  // largest batch as it fills: one fallocate for thousands of batches.
  static constexpr std::size_t kReserveStep = std::size_t{8} << 20;

 private:
  Journal(std::string path, UniqueFd fd, std::size_t size, std::size_t live, journal::Salt salt,
          std::uint32_t version);

  // Reserves room for the next batch if it is not there. false (and the reason) when the disk
  // has none; a file system without fallocate leaves a `note` and writes without reservation.
  bool reserveAhead(std::string& failure, std::string& note);
  // Rewrites a version 1 journal as a version 2 snapshot of `store` (which holds exactly its
  // records). failure: nothing changed. Error: the rename was done, the directory sync failed.
  [[nodiscard]] Result<void> upgrade(const RecordStore& store, std::string& failure);
  // The room check and, for a version 1 journal, the rewrite; true when insertions may go on.
  [[nodiscard]] Result<bool> tryToAccept(const RecordStore& store, std::string& failure,
                                         std::string& note);
  bool retryDue();
  // The most the file takes once every queued batch is written.
  std::size_t end() const { return fileBytes_.load() + queuedBound_.load(); }
  // Under syncMutex_: the queued batches one frame takes (at least one), written as that frame
  // and synced; false (failed_ set, `error` the reason) when the write or the sync failed.
  bool writeQueued(Error& error);
  // Under syncMutex_, when the file was replaced by one that holds every batch appended.
  void dropQueue();
  bool compactionDue() const;
  // Once the child is done: the compaction's file finished and renamed over the old journal.
  // failure: the old journal stays. Error: the rename was done, the directory sync failed.
  [[nodiscard]] Result<void> finishCompaction(std::string& failure);
  void compactionFailed();
  // Puts `fd` (the file just renamed over the journal) in place of the old one.
  void replaceFile(UniqueFd fd, std::size_t size, journal::Salt salt);

  std::string path_;
  std::string tmpPath_;
  UniqueFd fd_;  // opened with O_APPEND, locked
  std::mutex syncMutex_;
  std::mutex queueMutex_;
  std::atomic<std::size_t> fileBytes_;       // every byte written
  std::atomic<std::size_t> queuedBound_{0};  // see end()
  std::size_t syncedBytes_;                  // every byte up to here is synced
  std::atomic<std::uint64_t> appended_{0};   // batches appended
  std::atomic<std::uint64_t> synced_{0};     // batches durable
  std::atomic<bool> failed_{false};
  struct Queued {
    std::uint64_t number;
    std::size_t end;  // of its entries in queuedEntries_
    std::size_t count;
  };
  std::vector<Queued> queued_;  // in the order appended
  std::string queuedEntries_;
  std::size_t live_;  // what a snapshot of the live records would take
  journal::Salt salt_;
  std::uint32_t version_;  // 1 until a version 1 journal has been rewritten; no appends till then
  std::size_t reserved_;   // room is allocated up to here (KEEP_SIZE: past the file's size)
  bool reserving_ = true;  // false on a file system without fallocate
  bool accepting_ = true;
  long nextRetry_ = 0;       // monotonic seconds: while refusing, the next room check
  std::string frame_;        // the batch's frame, reused
  std::size_t nextTry_ = 0;  // no compaction starts before the file has grown to this size
  std::uint64_t compactions_ = 0;
  Compaction compaction_;
  // Closes the replaced journal: the last close of a big unlinked file frees its blocks, which
  // takes tens of milliseconds that no request should wait for. Joined before the next one and
  // at the end.
  std::thread closer_;
};

template <class LogLine>
Result<bool> Journal::makeRoomForBatch(const RecordStore& store, LogLine&& logLine) {
  if (accepting_ && (!reserving_ || reserved_ - end() >= journal::kMaxBatchFrame)) return true;
  if (!accepting_ && !retryDue()) return false;
  std::string failure;
  std::string note;
  auto accepted = tryToAccept(store, failure, note);
  if (!note.empty()) logLine(note);
  if (!accepted) return accepted;
  if (*accepted && !accepting_)
    logLine("Journal " + path_ + " has room again, accepting insertions");
  if (!*accepted && accepting_)
    logLine("Journal " + path_ + " full, refusing insertions: " + failure);
  accepting_ = *accepted;
  return accepted;
}

template <class LogLine>
Result<void> Journal::maintain(const RecordStore& store, LogLine&& logLine) {
  std::string failure;
  if (!compaction_.running()) {
    if (compactionDue() && !compaction_.start(store, live_, failure)) {
      logLine("Failed to compact journal " + path_ + ": " + failure);
      compactionFailed();
    }
    return {};
  }
  switch (compaction_.progress(failure)) {
    case Compaction::Progress::running:
      return {};
    case Compaction::Progress::failed:
      logLine("Failed to compact journal " + path_ + ": " + failure);
      compactionFailed();
      return {};
    case Compaction::Progress::done:
      break;
  }
  const std::size_t before = size();
  auto finished = finishCompaction(failure);
  if (!finished) return finished;
  if (!failure.empty()) {
    logLine("Failed to compact journal " + path_ + ": " + failure);
    compactionFailed();
    return {};
  }
  ++compactions_;
  logLine("Compacted journal " + path_ + ": " + std::to_string(before) + " bytes to " +
          std::to_string(size()));
  return {};
}

}  // namespace ledger
