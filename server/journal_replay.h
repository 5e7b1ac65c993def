// Rebuilding the store from a journal's bytes, and the snapshot of a store as a fresh journal:
// the two places where journal entries meet records. Pure; the server's start and compaction,
// tests and the fuzzer call these.
#pragma once

#include <string>
#include <string_view>

#include "journal_format.h"
#include "record_store.h"

namespace ledger::journal {

// The writer that restored records carry until a client overwrites them: no client of this run.
inline constexpr ClientId kRestoredWriter = 0xffffffff;

// Scans `bytes` and upserts every good entry into `store`, in order. After damage or a bad
// header the store holds whatever came before it and must be dropped.
ScanResult replay(std::string_view bytes, RecordStore& store);

// A journal (header included) with one entry per record of `store`, in its order.
std::string snapshot(const RecordStore& store);

// The size of that snapshot.
std::size_t snapshotSize(const RecordStore& store);

}  // namespace ledger::journal
