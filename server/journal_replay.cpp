// Replay and snapshot.
#include "journal_replay.h"

namespace ledger::journal {

ScanResult replay(std::string_view bytes, RecordStore& store, std::size_t* liveBytes) {
  if (liveBytes == nullptr) {
    return scan(bytes,
                [&](const Entry& entry) { store.upsert(entry.key, entry.value, kRestoredWriter); });
  }
  std::size_t live = snapshotSize(store);
  const ScanResult result = scan(bytes, [&](const Entry& entry) {
    // The probe warms the slot the upsert reads next.
    if (const message* old = store.find(entry.key)) live -= entrySize(old->key(), old->value());
    live += entrySize(entry.key, entry.value);
    store.upsert(entry.key, entry.value, kRestoredWriter);
  });
  *liveBytes = live;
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
