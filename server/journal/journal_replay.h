// Rebuilding the store from a journal's bytes, and the snapshot of a store as a fresh journal:
// the two places where journal entries meet records. Pure; the server's start and compaction,
// tests and the fuzzer call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "journal/journal_format.h"
#include "store/record_store.h"

namespace ledger::journal {

// The writer that restored records carry until a client overwrites them: no client of this run.
inline constexpr ClientId kRestoredWriter = 0xffffffff;

// Walks `bytes`, stopping at the first frame that is not good, and upserts every good entry into
// `store`, in order. After damage or a bad header the store holds whatever came before it and
// must be dropped. With `liveBytes`, also gives what a snapshot of the store would take
// afterwards (the header included), so that no walk over the records is needed for it.
ScanResult replay(std::string_view bytes, RecordStore& store, std::size_t* liveBytes = nullptr);

// How many entries the frames (version 1: entries) from the start of `bytes` hold, up to the first
// whose count and lengths do not fit its bytes and the file's: each frame's entries are followed
// to its end, so no count or length a frame merely claims is taken, and every entry counted takes
// bytes of the file. No checksum is read (the replay reads them). An upper bound of the records a
// replay makes.
std::size_t wellFormedEntryCount(std::string_view bytes);

// The store is sized before a replay for at most this many records (44 MiB of table and list):
// entries may all be of a few keys, so a count of entries alone must not size the table. A
// journal of more records grows the table as it replays.
inline constexpr std::size_t kMostRecordsReserved = std::size_t{1} << 20;

// What to reserve in the store before replaying `bytes`: wellFormedEntryCount, at most
// kMostRecordsReserved.
std::size_t recordsToReserve(std::string_view bytes);

// Writes a snapshot of `store` under `salt` (a header, then one entry per record in its order,
// kMaxFrameEntries to a frame) in pieces of about `pieceSize` bytes: onPiece(std::string_view)
// returns false to stop, and then so does this.
template <class OnPiece>
bool writeSnapshot(const RecordStore& store, Salt salt, std::size_t pieceSize, OnPiece&& onPiece) {
  std::string piece;
  std::string entries;
  piece.reserve(pieceSize + kFrameHeaderSize + kMaxFrameEntryBytes);
  appendHeader(piece, salt);
  std::size_t count = 0;
  const auto frame = [&] {
    appendFrame(piece, salt, entries, count);
    entries.clear();
    count = 0;
  };
  for (const message& record : store.messages()) {
    appendEntry(entries, record.key(), record.value());
    if (++count < kMaxFrameEntries) continue;
    frame();
    if (piece.size() < pieceSize) continue;
    if (!onPiece(std::string_view(piece))) return false;
    piece.clear();
  }
  if (count > 0) frame();
  return onPiece(std::string_view(piece));
}

// A journal (header included) with one entry per record of `store`, in its order.
std::string snapshot(const RecordStore& store, Salt salt);

// The size of that snapshot.
std::size_t snapshotSize(const RecordStore& store);

// The size of a snapshot of `records` records whose entries take `entryBytes` in all.
std::size_t snapshotSize(std::size_t records, std::size_t entryBytes);

}  // namespace ledger::journal
