// The journal tool's logic, without files: what `check` reports of a journal's bytes, the
// escaped `key=value` lines of `dump`, and the new journal `salvage` makes of a damaged one.
// tes_lg_journal's main reads the file and writes what these give; the tests call them directly.
// Every walk goes through journal_format's reader, so the tool and the server read alike.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_format.h"
#include "store/record_store.h"

namespace ledger::journal {

// Takes the next piece of output; false when it could not be written, which ends the walk.
using Sink = std::function<bool(std::string_view)>;

// Output is handed to a Sink in pieces of about this size: few writes, little memory.
inline constexpr std::size_t kOutputChunk = std::size_t{1} << 20;

struct Report {
  ScanResult scan;
  std::size_t records = 0;    // distinct keys: the records a server would restore
  std::size_t liveBytes = 0;  // what a snapshot of them would take, the header included
  std::size_t fileBytes = 0;
};

// Replays `bytes` into `store` (empty, sized here) as the server's start does. After damage the
// report and the store hold the records of the entries before it.
Report inspect(std::string_view bytes, RecordStore& store);

// True for a journal whose records can be read: whole, a torn tail, or damage after them.
bool readable(const ScanResult& scan);

// "whole", "torn tail of N bytes at offset O", "damaged at offset O", or for a good frame holding
// a record no insertion could make, "damaged at offset O: a record no insertion could make".
std::string stateText(const Report& report);

// The lines of `check`, one "name: value" each: records, entries, live bytes, file bytes, state.
std::string checkText(const Report& report);

// Appends `bytes` as a dump line shows a key or a value: a backslash as "\\", each byte 0x00-0x1f
// and 0x7f as "\xNN" (lower-case hex), every other byte as it is. So a line holds no LF or CR of
// its own. Unlike log.txt's escaping (log/log_escape.h) it takes the backslash too, so that a
// value holding the text "\x0a" is never read back as an LF.
void appendDumpEscaped(std::string& out, std::string_view bytes);

// Passes every record of `store`, in its order, as an escaped "key=value" line to `sink`, in
// pieces of about kOutputChunk bytes. False when the sink failed.
bool dumpRecords(const RecordStore& store, const Sink& sink);

// A stretch of the old journal that holds no good entry, left out of the new one.
struct Skipped {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool operator==(const Skipped&) const = default;
};

struct Salvage {
  ScanResult scan;  // status and damageOffset: the first fault; entries: every entry written
  std::vector<Skipped> skipped;
  // Where each entry left out for holding a record no insertion could make starts, in order.
  std::vector<std::size_t> dropped;
  std::size_t outBytes = 0;
  bool written = true;  // false when the sink failed
};

// Passes to `sink` a new journal in format version 2 under `salt` (a header, then every good
// entry of `bytes` in order, encoded afresh in frames of up to kMaxFrameEntries) and lists the
// stretches left out, and the entries left out for records no insertion could make. `bytes` may be
// in either version. A bad header or an unknown version writes nothing: the result's scan says
// which.
Salvage salvage(std::string_view bytes, Salt salt, const Sink& sink);

}  // namespace ledger::journal
