// The journal's bytes: the header, the encoding of one insertion, and the reader that walks a
// whole journal and says where its good entries end. Pure: no file in sight; the journal file
// (journal_file.h) reads and writes the bytes, and tests and the fuzzer call this directly.
// docs/journal.md describes the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ledger::journal {

// Magic (8 bytes), format version (u32), CRC-32C of those 12 bytes (u32); little-endian.
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kFormatVersion = 1;
// Each entry: CRC-32C (u32) of everything after it, key length (u16), value length (u16), the
// key's bytes, the value's bytes.
inline constexpr std::size_t kEntryHeaderSize = 8;
// A key and its value together are at most a datagram's 4096 bytes.
inline constexpr std::size_t kMaxEntryText = 4096;

void appendHeader(std::string& out);

std::size_t entrySize(std::string_view key, std::string_view value);

// Appends one insertion. The caller keeps key.size() + value.size() <= kMaxEntryText.
void appendEntry(std::string& out, std::string_view key, std::string_view value);

struct Entry {
  std::string_view key;  // views into the scanned bytes
  std::string_view value;
};

enum class ScanStatus {
  whole,           // every byte belongs to the header or a good entry (or the file is empty)
  tornTail,        // good entries, then bytes that hold no good entry at all: a cut-off write
  damaged,         // a bad entry with a good entry somewhere after it
  badHeader,       // not a journal of ours
  unknownVersion,  // our magic and a sound header, but a format this reader does not know
};

struct ScanResult {
  ScanStatus status = ScanStatus::whole;
  std::size_t goodEnd = 0;       // where the header and the good entries end
  std::size_t entries = 0;       // good entries passed to the caller
  std::size_t damageOffset = 0;  // damaged, badHeader, unknownVersion: where the fault is
  std::uint32_t version = 0;     // unknownVersion: the version found
};

enum class EntryCheck { good, incomplete, bad };

// The entry that starts at `offset`: good (and `entry` set), incomplete (it runs past the end),
// or bad (impossible lengths or a wrong checksum).
EntryCheck checkEntryAt(std::string_view bytes, std::size_t offset, Entry& entry,
                        std::size_t& size);

// Reads the header: whole (good, or nothing at all), tornTail (a true prefix of a good header),
// or the fault.
ScanResult checkHeader(std::string_view bytes);

// True when a good entry starts anywhere in bytes[from..]: what tells damage from a torn tail.
bool goodEntryFrom(std::string_view bytes, std::size_t from);

// Walks `bytes` (a whole journal) from the header on and passes each good entry, in order, to
// onEntry(const Entry&). At the first entry that is not good it stops: that entry and what
// follows are a torn tail when no good entry starts anywhere after it, and damage otherwise.
// After damage or a bad header the entries already passed must be thrown away by the caller.
template <class OnEntry>
ScanResult scan(std::string_view bytes, OnEntry&& onEntry) {
  ScanResult result = checkHeader(bytes);
  if (result.status != ScanStatus::whole || bytes.empty()) return result;
  std::size_t offset = kHeaderSize;
  while (offset < bytes.size()) {
    Entry entry;
    std::size_t size = 0;
    if (checkEntryAt(bytes, offset, entry, size) != EntryCheck::good) {
      if (goodEntryFrom(bytes, offset + 1)) {
        result.status = ScanStatus::damaged;
        result.damageOffset = offset;
      } else {
        result.status = ScanStatus::tornTail;
      }
      break;
    }
    onEntry(entry);
    ++result.entries;
    offset += size;
  }
  result.goodEnd = offset;
  return result;
}

// The words a journal is refused with, the same for the server and the tool: a bad header, an
// unknown version or damage (a scan that found neither whole nor tornTail).
std::string refusal(std::string_view path, const ScanResult& scan);

// After the entry at `offset` that is not good: the first later offset at which a good entry
// starts and the entries chain on from it (the end of the file follows it, or a good entry, or an
// entry cut off by the end). bytes.size() when no such offset is left.
std::size_t resynchronise(std::string_view bytes, std::size_t offset);

// Walks `bytes` as scan does, but goes on past damage: passes every good entry, in order, to
// onEntry(const Entry&), and each stretch that holds none, from a bad entry to where
// resynchronise resumes (or to the end), to onSkipped(offset, size). The result's status and
// damageOffset are scan's (the first fault); its entries count every entry passed. A header that
// is not good passes nothing; a true prefix of one is skipped whole.
template <class OnEntry, class OnSkipped>
ScanResult scanPastDamage(std::string_view bytes, OnEntry&& onEntry, OnSkipped&& onSkipped) {
  ScanResult result = checkHeader(bytes);
  if (result.status == ScanStatus::tornTail) onSkipped(std::size_t{0}, bytes.size());
  if (result.status != ScanStatus::whole || bytes.empty()) return result;
  std::size_t offset = kHeaderSize;
  while (offset < bytes.size()) {
    Entry entry;
    std::size_t size = 0;
    if (checkEntryAt(bytes, offset, entry, size) == EntryCheck::good) {
      onEntry(entry);
      ++result.entries;
      offset += size;
      result.goodEnd = offset;
      continue;
    }
    const std::size_t resume = resynchronise(bytes, offset);
    if (result.status == ScanStatus::whole) {
      const bool damaged = resume < bytes.size() || goodEntryFrom(bytes, offset + 1);
      result.status = damaged ? ScanStatus::damaged : ScanStatus::tornTail;
      if (damaged) result.damageOffset = offset;
    }
    onSkipped(offset, resume - offset);
    offset = resume;
  }
  return result;
}

}  // namespace ledger::journal
