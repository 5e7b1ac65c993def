// Replay and snapshot.
#include "journal_replay.h"

namespace ledger::journal {

ScanResult replay(std::string_view bytes, RecordStore& store, std::size_t* liveBytes) {
  if (liveBytes == nullptr) {
    return scan(bytes,
                [&](const Entry& entry) { store.upsert(entry.key, entry.value, kRestoredWriter); });
  }
  std::size_t entryBytes = 0;
  for (const message& record : store.messages())
    entryBytes += entrySize(record.key(), record.value());
  const ScanResult result = scan(bytes, [&](const Entry& entry) {
    // The probe warms the slot the upsert reads next.
    if (const message* old = store.find(entry.key))
      entryBytes -= entrySize(old->key(), old->value());
    entryBytes += entrySize(entry.key, entry.value);
    store.upsert(entry.key, entry.value, kRestoredWriter);
  });
  *liveBytes = snapshotSize(store.messages().size(), entryBytes);
  return result;
}

std::size_t roughEntryCount(std::string_view bytes) {
  const auto byte = [&](std::size_t i) {
    return std::size_t{static_cast<unsigned char>(bytes[i])};
  };
  const ScanResult header = checkHeader(bytes);
  std::size_t count = 0;
  if (header.version == v1::kFormatVersion) {
    for (std::size_t at = v1::kHeaderSize; at + v1::kEntryHeaderSize <= bytes.size(); ++count) {
      at += v1::kEntryHeaderSize + (byte(at + 4) | byte(at + 5) << 8) +
            (byte(at + 6) | byte(at + 7) << 8);
    }
    return count;
  }
  if (header.version != kFormatVersion) return 0;
  for (std::size_t at = kHeaderSize; at + kFrameHeaderSize <= bytes.size();) {
    const std::size_t length =
        byte(at + 8) | byte(at + 9) << 8 | byte(at + 10) << 16 | byte(at + 11) << 24;
    const std::size_t entries =
        byte(at + 12) | byte(at + 13) << 8 | byte(at + 14) << 16 | byte(at + 15) << 24;
    // Garbage lengths end the count; they cannot make it larger than a frame can hold.
    if (entries > kMaxFrameEntries || length > kMaxFrameEntryBytes) break;
    count += entries;
    at += kFrameHeaderSize + length;
  }
  return count;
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
