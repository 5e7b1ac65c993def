// Compaction of the journal: a child process, forked with the store as it is, writes a snapshot
// of it to PATH.tmp while the server goes on answering and appending; the entries committed
// meanwhile are kept here and go in after the snapshot, under its salt, once the child is done.
// The journal file (journal_file.h) decides when one is due, logs how it went and puts the
// finished file in place of the journal. Owned by the Journal, used only on the request loop's
// thread. docs/journal.md says why a compaction is done this way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "journal/journal_format.h"
#include "store/record_store.h"

namespace ledger {

// Writes a snapshot of `store` under `salt` to `fd` and syncs it: the bytes of a rewritten
// journal, a compaction's or a version 1 journal's. The Error's errnum is the failed step's.
[[nodiscard]] Result<void> writeSnapshotTo(int fd, const RecordStore& store, journal::Salt salt);

// Invariants:
// - child_ > 0 exactly while a child runs: from a start() that succeeded until progress() sees it
//   end. From that start() until finish() or abandon(), sinceFork_ holds every entry committed
//   since the fork, in order, and salt_ is the salt of the snapshot the child writes.
// - No child outlives its Compaction: the destructor kills and reaps one still running, and the
//   child dies with the server (PR_SET_PDEATHSIG).
// - PATH.tmp holds a compaction's file from start() until the Journal renames it or abandon()
//   removes it; nothing else is written to it meanwhile. start() creates it exclusively (a file
//   left there is removed first) and file_ holds it open, from start() until finish() hands it
//   on or abandon() closes it, so that the file finished is the file the child wrote.
class Compaction {
 public:
  explicit Compaction(std::string tmpPath) : tmpPath_(std::move(tmpPath)) {}
  Compaction(Compaction&& other) noexcept;
  Compaction& operator=(Compaction&&) = delete;
  Compaction(const Compaction&) = delete;
  Compaction& operator=(const Compaction&) = delete;
  ~Compaction();

  bool running() const { return child_ > 0; }

  // Forks the child that writes a snapshot of `store` (which takes `size` bytes) to PATH.tmp;
  // false (and the reason) when it could not.
  bool start(const RecordStore& store, std::size_t size, std::string& failure);

  // Entries just committed to the journal: kept for the snapshot while a child runs.
  void committed(std::string_view entries) {
    if (running()) sinceFork_ += entries;
  }

  enum class Progress { running, done, failed };
  // Whether the child has ended, and how; the reason of a failed one.
  Progress progress(std::string& failure);

  // The finished snapshot, ready to be renamed over the journal.
  struct Finished {
    UniqueFd fd;  // opened with O_APPEND, locked
    std::size_t size = 0;
    journal::Salt salt = 0;
  };
  // After progress() said done: locks PATH.tmp (the file start() created), appends the entries
  // since the fork under its salt and syncs it. An Error is the reason the snapshot is of no use
  // (abandon it).
  [[nodiscard]] Result<Finished> finish();

  // After a failure at any step: removes PATH.tmp and drops the entries since the fork.
  void abandon();

 private:
  std::string tmpPath_;
  UniqueFd file_;           // PATH.tmp, opened with O_APPEND, while a compaction is under way
  pid_t child_ = -1;        // the compacting child, while it runs
  journal::Salt salt_ = 0;  // the salt of the file it writes
  std::string sinceFork_;   // entries committed while it runs
};

}  // namespace ledger
