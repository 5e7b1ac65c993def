// The journal file: opened, locked and replayed at start; each batch's insertions appended and
// synced before its replies go out; compacted in a child process while requests are answered.
// Owned by runServer and used only on the request loop's thread. docs/journal.md says why each
// step is taken in its order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"
#include "record_store.h"
#include "unique_fd.h"

namespace ledger {

// One batch's insertions as journal entries, in order, and how much they change the size the live
// records take in a journal; committed whole by Journal::commit.
class JournalBatch {
 public:
  // Encodes the insertion of key=value into `store`; called before the store takes it, so that
  // the record it overwrites still tells its size.
  void add(const RecordStore& store, std::string_view key, std::string_view value);

  const std::string& entries() const { return entries_; }
  std::ptrdiff_t liveDelta() const { return liveDelta_; }
  bool empty() const { return entries_.empty(); }
  // Keeps the capacity.
  void clear() {
    entries_.clear();
    liveDelta_ = 0;
  }

 private:
  std::string entries_;
  std::ptrdiff_t liveDelta_ = 0;
};

class Journal {
 public:
  // What the start found, for its log lines.
  struct Restored {
    std::size_t records = 0;
    std::size_t droppedBytes = 0;  // of a torn tail, cut off
    bool created = false;          // there was no file: this start made it
  };

  // Opens (creating it with mode 0600) and locks `path`, replays it into `store` and cuts off a
  // torn tail. An Error's text is the whole log line: a journal in use, damaged, not ours, or
  // not readable or writable. A refused journal is left as it was.
  [[nodiscard]] static Result<Journal> open(const std::string& path, RecordStore& store,
                                            Restored& restored);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  const std::string& path() const { return path_; }
  // For the metrics: the file's size, and the compactions finished.
  std::size_t size() const { return size_; }
  std::uint64_t compactions() const { return compactions_; }

  // Appends the batch's entries and fdatasyncs them. An Error is the reason, for
  // "Failed to write journal PATH: <reason>": after it nothing may be acknowledged.
  [[nodiscard]] Result<void> commit(const JournalBatch& batch);

  // Called after each batch is sent: starts a compaction when the journal has grown past twice
  // its live records and past kCompactFrom, and finishes one whose child is done. A failed
  // compaction is logged through `logLine` and leaves the old journal in use; an Error means the
  // journal's state on disk is unknown, as after a failed commit.
  template <class LogLine>
  [[nodiscard]] Result<void> maintain(const RecordStore& store, LogLine&& logLine);

  static constexpr std::size_t kCompactFrom = std::size_t{1} << 20;

 private:
  Journal(std::string path, UniqueFd fd, std::size_t size, std::size_t live);

  bool compactionDue() const;
  // Forks the child that writes the snapshot; false (and the reason) when it could not.
  bool startCompaction(const RecordStore& store, std::string& failure);
  enum class Progress { running, done, failed };
  Progress compactionProgress(std::string& failure);
  // Appends what came since the fork to the snapshot and puts it in place of the old journal.
  // failure: the old journal stays. Error: the rename was done, the directory sync failed.
  [[nodiscard]] Result<void> finishCompaction(std::string& failure);
  void compactionFailed();

  std::string path_;
  std::string tmpPath_;
  UniqueFd fd_;  // opened with O_APPEND, locked
  std::size_t size_;
  std::size_t live_;  // what a snapshot of the live records would take
  std::size_t nextTry_ = 0;
  std::uint64_t compactions_ = 0;
  pid_t child_ = -1;       // the compacting child, while it runs
  std::string sinceFork_;  // entries committed while it runs
  // Closes the replaced journal: the last close of a big unlinked file frees its blocks, which
  // takes tens of milliseconds that no request should wait for. Joined before the next one and
  // at the end.
  std::thread closer_;
};

template <class LogLine>
Result<void> Journal::maintain(const RecordStore& store, LogLine&& logLine) {
  std::string failure;
  if (child_ < 0) {
    if (compactionDue() && !startCompaction(store, failure)) {
      logLine("Failed to compact journal " + path_ + ": " + failure);
      compactionFailed();
    }
    return {};
  }
  switch (compactionProgress(failure)) {
    case Progress::running:
      return {};
    case Progress::failed:
      logLine("Failed to compact journal " + path_ + ": " + failure);
      compactionFailed();
      return {};
    case Progress::done:
      break;
  }
  const std::size_t before = size_;
  auto finished = finishCompaction(failure);
  if (!finished) return finished;
  if (!failure.empty()) {
    logLine("Failed to compact journal " + path_ + ": " + failure);
    compactionFailed();
    return {};
  }
  ++compactions_;
  logLine("Compacted journal " + path_ + ": " + std::to_string(before) + " bytes to " +
          std::to_string(size_));
  return {};
}

}  // namespace ledger
