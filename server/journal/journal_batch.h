// One batch's insertions as journal entries, built while the batch is handled and committed
// whole by the journal file. Pure: no file here, so the handler needs nothing of the file's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/record_store.h"

namespace ledger {

// One batch's insertions as journal entries, in order, and how much they change the size the live
// records take in a journal; committed whole by Journal::commit.
//
// Invariants:
// - `entries_` holds whole entries only, in the order the store took them: it can always be
//   framed as it stands.
// - `count_` is the number of those entries.
// - `liveDelta_` is the sum, over those entries, of each entry's size less that of the entry it
//   replaces (none for a new key); both are zero after clear().
// - Used by one batch at a time, on the request loop's thread; no lock.
class JournalBatch {
 public:
  // Encodes the insertion of key=value that the store has just taken, `stored` being what the
  // store said it replaced. Only insertions the store took are journaled; the batch's frame is
  // synced before any of the batch's replies leaves, so none is acknowledged before it is on disk.
  void add(std::string_view key, std::string_view value, const Stored& stored);

  const std::string& entries() const { return entries_; }
  std::size_t count() const { return count_; }
  std::ptrdiff_t liveDelta() const { return liveDelta_; }
  bool empty() const { return entries_.empty(); }
  // Keeps the capacity.
  void clear() {
    entries_.clear();
    count_ = 0;
    liveDelta_ = 0;
  }

 private:
  std::string entries_;
  std::size_t count_ = 0;
  std::ptrdiff_t liveDelta_ = 0;
};

}  // namespace ledger
