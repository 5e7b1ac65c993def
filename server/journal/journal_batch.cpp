// Encoding of a batch's insertions.
#include "journal/journal_batch.h"

#include "journal/journal_format.h"

namespace ledger {

void JournalBatch::add(const RecordStore& store, std::string_view key, std::string_view value) {
  const message* before = store.find(key);
  const std::size_t replaced = before ? journal::entrySize(before->key(), before->value()) : 0;
  journal::appendEntry(entries_, key, value);
  liveDelta_ += static_cast<std::ptrdiff_t>(journal::entrySize(key, value)) -
                static_cast<std::ptrdiff_t>(replaced);
}

}  // namespace ledger
