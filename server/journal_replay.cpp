// Replay and snapshot.
#include "journal_replay.h"

#include <array>

namespace ledger::journal {

ScanResult replay(std::string_view bytes, RecordStore& store, std::size_t* liveBytes) {
  std::size_t live = liveBytes ? snapshotSize(store) : 0;
  const auto apply = [&](const Entry& entry) {
    if (liveBytes) {
      if (const message* old = store.find(entry.key)) live -= entrySize(old->key(), old->value());
      live += entrySize(entry.key, entry.value);
    }
    store.upsert(entry.key, entry.value, kRestoredWriter);
  };
  // A journal's keys lie all over the table, so each entry's slot is a cache miss: it is loaded
  // a few entries ahead of its turn, which overlaps the misses. The entries are applied in order.
  constexpr std::size_t kAhead = 8;
  std::array<Entry, kAhead> pending;
  std::size_t seen = 0;
  const ScanResult result = scan(bytes, [&](const Entry& entry) {
    store.prefetch(entry.key);
    if (seen >= kAhead) apply(pending[seen % kAhead]);
    pending[seen % kAhead] = entry;
    ++seen;
  });
  for (std::size_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i) apply(pending[i % kAhead]);
  if (liveBytes) *liveBytes = live;
  return result;
}

std::size_t roughEntryCount(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t at = kHeaderSize; at + kEntryHeaderSize <= bytes.size(); ++count) {
    const auto byte = [&](std::size_t i) {
      return std::size_t{static_cast<unsigned char>(bytes[i])};
    };
    at +=
        kEntryHeaderSize + (byte(at + 4) | byte(at + 5) << 8) + (byte(at + 6) | byte(at + 7) << 8);
  }
  return count;
}

std::string snapshot(const RecordStore& store) {
  std::string out;
  out.reserve(snapshotSize(store));
  appendHeader(out);
  for (const message& record : store.messages()) appendEntry(out, record.key(), record.value());
  return out;
}

std::size_t snapshotSize(const RecordStore& store) {
  std::size_t size = kHeaderSize;
  for (const message& record : store.messages()) size += entrySize(record.key(), record.value());
  return size;
}

}  // namespace ledger::journal
