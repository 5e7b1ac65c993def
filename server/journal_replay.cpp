// Replay and snapshot.
#include "journal_replay.h"

namespace ledger::journal {

ScanResult replay(std::string_view bytes, RecordStore& store) {
  return scan(bytes,
              [&](const Entry& entry) { store.upsert(entry.key, entry.value, kRestoredWriter); });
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
