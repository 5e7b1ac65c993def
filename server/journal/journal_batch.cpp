// Encoding of a batch's insertions.
#include "journal/journal_batch.h"

#include "journal/journal_format.h"

namespace ledger {

// The record replaced had the same key, so its entry took the key's bytes and the old value's.
void JournalBatch::add(std::string_view key, std::string_view value, const Stored& stored) {
  const std::size_t replaced =
      stored.overwrote ? journal::entrySize(key, {}) + stored.oldValueSize : 0;
  journal::appendEntry(entries_, key, value);
  ++count_;
  liveDelta_ += static_cast<std::ptrdiff_t>(journal::entrySize(key, value)) -
                static_cast<std::ptrdiff_t>(replaced);
}

}  // namespace ledger
