// Replay and snapshot.
#include "journal/journal_replay.h"

#include <algorithm>
#include <array>

#include "journal/little_endian.h"

namespace ledger::journal {

ScanResult replay(std::string_view bytes, RecordStore& store, std::size_t* liveBytes) {
  // The entries of the live records; the frames they would take are counted at the end.
  std::size_t entryBytes = 0;
  if (liveBytes) {
    for (const message& record : store.messages())
      entryBytes += entrySize(record.key(), record.value());
  }
  const auto apply = [&](const Entry& entry) {
    if (liveBytes) {
      if (const message* old = store.find(entry.key))
        entryBytes -= entrySize(old->key(), old->value());
      entryBytes += entrySize(entry.key, entry.value);
    }
    store.upsert(entry.key, entry.value, kRestoredWriter);
  };
  // A journal's keys lie all over the table, so each entry's slot is a cache miss: it is loaded
  // a few entries ahead of its turn, which overlaps the misses. The entries are applied in order.
  constexpr std::size_t kAhead = 8;
  std::array<Entry, kAhead> pending;
  std::size_t seen = 0;
  const ScanResult result = walk(bytes, OnBadFrame::stop, [&](const Entry& entry) {
    store.prefetch(entry.key);
    if (seen >= kAhead) apply(pending[seen % kAhead]);
    pending[seen % kAhead] = entry;
    ++seen;
  });
  for (std::size_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i) apply(pending[i % kAhead]);
  if (liveBytes) *liveBytes = snapshotSize(store.messages().size(), entryBytes);
  return result;
}

std::size_t wellFormedEntryCount(std::string_view bytes) {
  const ScanResult header = checkHeader(bytes);
  std::size_t count = 0;
  if (header.status != ScanStatus::whole) return 0;
  if (header.version == v1::kFormatVersion) {
    std::size_t size = 0;
    for (std::size_t at = header.goodEnd; v1EntryShapeAt(bytes, at, size) == EntryCheck::good;
         at += size) {
      ++count;
    }
    return count;
  }
  Frame frame;
  for (std::size_t at = header.goodEnd;
       at < bytes.size() && frameShapeFitsAt(bytes, at, header.salt, frame); at += frame.size) {
    count += frame.count;
  }
  return count;
}

std::size_t recordsToReserve(std::string_view bytes) {
  return std::min(wellFormedEntryCount(bytes), kMostRecordsReserved);
}

std::string snapshot(const RecordStore& store, Salt salt) {
  std::string out;
  out.reserve(snapshotSize(store));
  writeSnapshot(store, salt, std::size_t{1} << 20, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

std::size_t snapshotSize(std::size_t records, std::size_t entryBytes) {
  const std::size_t frames = (records + kMaxFrameEntries - 1) / kMaxFrameEntries;
  return kHeaderSize + frames * kFrameHeaderSize + entryBytes;
}

std::size_t snapshotSize(const RecordStore& store) {
  std::size_t entryBytes = 0;
  for (const message& record : store.messages())
    entryBytes += entrySize(record.key(), record.value());
  return snapshotSize(store.messages().size(), entryBytes);
}

}  // namespace ledger::journal
