// The journal's bytes: the header, the frame that holds one batch's insertions, and the one walk
// over a whole journal (format version 2, or a version 1 journal of an older server) that says
// where its good frames end and, where asked, reads on past damage. Pure: no file in sight; the
// journal file (journal_file.h) reads and writes the bytes, and tests, the fuzzers and the
// journal tool call this directly.
// docs/journal.md describes the format and why each rule holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/insertable_record.h"
#include "base/request_limits.h"
#include "journal/crc32c.h"
#include "journal/little_endian.h"

namespace ledger::journal {

// A random number drawn for each journal file when it is created and written into its header and
// into every frame of it. No sender ever sees it, so no bytes a sender chose can pass for a frame.
using Salt = std::uint64_t;

// Version 2, what this server writes: magic (8 bytes), format version (u32), salt (u64),
// CRC-32C of those 20 bytes (u32); little-endian.
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::size_t kHeaderSize = 24;
// A frame: salt (u64), length of the entries (u32), entry count (u32, at least 1), CRC-32C of
// the frame's other bytes (the 16 before it, then the entries) (u32); then the entries.
inline constexpr std::size_t kFrameHeaderSize = 20;
// An entry within a frame: key length (u16), value length (u16), the key's bytes, the value's.
inline constexpr std::size_t kEntryHeaderSize = 4;
// A key and its value together are at most a datagram's 4096 bytes.
inline constexpr std::size_t kMaxEntryText = 4096;
// A frame holds at most this many entries: a batch (at most 64 datagrams) takes one frame, a
// snapshot one frame per this many records.
inline constexpr std::size_t kMaxFrameEntries = 256;
inline constexpr std::size_t kMaxFrameEntryBytes =
    kMaxFrameEntries * (kEntryHeaderSize + kMaxEntryText);
// The largest frame one batch of the request loop can make: room for it is reserved ahead of the
// journal's end, so that a batch's commit never finds the disk full.
inline constexpr std::size_t kMaxBatchEntries = 64;
inline constexpr std::size_t kMaxBatchFrame =
    kFrameHeaderSize + kMaxBatchEntries * (kEntryHeaderSize + kMaxEntryText);

// The format's limits and the room reserved are fixed here; the request loop's sizes
// (base/request_limits.h) may change only within them.
static_assert(kMaxDatagram <= kMaxEntryText,
              "an insertion's key and value, from one datagram, must fit in one entry");
static_assert(kMaxBatchDatagrams <= kMaxBatchEntries,
              "a batch's insertions, one at most per datagram, must fit in the room reserved");
static_assert(kMaxBatchEntries <= kMaxFrameEntries, "a batch's insertions must take one frame");

// The most a crash can leave torn at the journal's end: the last batch's frame, each batch synced
// before the next is written. One datagram gives at most one insertion, whose key and value are
// within the datagram's bytes; a version 1 server wrote a batch as that many entries. A bad
// region at the end larger than this is damage, not a tear.
inline constexpr std::size_t kMaxTornBatch =
    kFrameHeaderSize + kMaxBatchDatagrams * (kEntryHeaderSize + kMaxDatagram);
static_assert(kMaxTornBatch <= kMaxBatchFrame,
              "a torn batch lies within the room reserved for one batch ahead of the end");

void appendHeader(std::string& out, Salt salt);

// The bytes an entry takes inside a frame.
std::size_t entrySize(std::string_view key, std::string_view value);

// Appends one insertion as an entry, to be framed. The caller keeps
// key.size() + value.size() <= kMaxEntryText.
void appendEntry(std::string& out, std::string_view key, std::string_view value);

// How many entries `entries` (whole entries, back to back) holds.
std::size_t countEntries(std::string_view entries);

// Appends the frame header for `entries` (`count` whole entries, 1 to kMaxFrameEntries).
void appendFrameHeader(std::string& out, Salt salt, std::string_view entries, std::size_t count);

// Appends a whole frame: its header, then `entries`.
void appendFrame(std::string& out, Salt salt, std::string_view entries, std::size_t count);

// Appends `entries` (any number of whole entries) as frames of at most kMaxFrameEntries each.
void appendFrames(std::string& out, Salt salt, std::string_view entries);

// Format version 1, which an older server wrote and this one still reads: magic, version 1
// (u32), CRC-32C of those 12 bytes (u32); then entries of CRC-32C (u32) of everything after it,
// key length (u16), value length (u16), key, value. Written here only for tests and the fuzzer.
namespace v1 {
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kEntryHeaderSize = 8;
inline constexpr std::size_t kMaxTornBatch = kMaxBatchDatagrams * (kEntryHeaderSize + kMaxDatagram);
void appendHeader(std::string& out);
void appendEntry(std::string& out, std::string_view key, std::string_view value);
}  // namespace v1

struct Entry {
  std::string_view key;  // views into the scanned bytes
  std::string_view value;
  std::size_t at = 0;       // where its frame starts (version 1: where the entry starts)
  std::size_t entryAt = 0;  // where the entry itself starts
};

enum class ScanStatus {
  whole,           // every byte belongs to the header or a good frame (or the file is empty)
  tornTail,        // good frames, then what a crash leaves of one batch (tornTailAt)
  damaged,         // a bad frame with a good frame somewhere after it or more after it than a
                   // crash leaves, or a good frame holding a record no insertion could make
  badHeader,       // not a journal of ours
  unknownVersion,  // our magic, but a format this reader does not know
};

struct ScanResult {
  ScanStatus status = ScanStatus::whole;
  std::size_t goodEnd = 0;       // where the header and the last good frame end
  std::size_t entries = 0;       // good entries passed to the caller
  std::size_t frames = 0;        // good frames (version 1: good entries)
  std::size_t damageOffset = 0;  // damaged, badHeader, unknownVersion: where the fault is
  std::uint32_t version = 0;     // of the header (0 for an empty file or a torn header)
  Salt salt = 0;                 // version 2: the file's salt
  // damaged: the fault is a frame (version 1: entry) whose bytes are good but which holds a
  // record no insertion could make (base/insertable_record.h).
  bool impossibleRecord = false;
};

// A frame found good: its entries (whole, each within the length limit) and its whole size.
struct Frame {
  std::string_view entries;
  std::size_t count = 0;
  std::size_t size = 0;
};

// Whether a good frame under `salt` starts at `offset`: the salt, lengths within the limits and
// within the bytes there are, the checksum, and the entries filling the length exactly. Whether
// its records are ones an insertion makes is not asked here.
bool checkFrameAt(std::string_view bytes, std::size_t offset, Salt salt, Frame& frame);

// The same but for the checksum: what the frame claims holds within its bytes and the file's.
bool frameShapeFitsAt(std::string_view bytes, std::size_t offset, Salt salt, Frame& frame);

// Passes each entry of a good frame, in order, to onEntry(key, value).
template <class OnEntry>
void forEachEntry(std::string_view entries, OnEntry&& onEntry) {
  std::size_t at = 0;
  while (at + kEntryHeaderSize <= entries.size()) {
    const std::size_t keyLength = u16At(entries, at);
    const std::size_t valueLength = u16At(entries, at + 2);
    onEntry(entries.substr(at + kEntryHeaderSize, keyLength),
            entries.substr(at + kEntryHeaderSize + keyLength, valueLength));
    at += kEntryHeaderSize + keyLength + valueLength;
  }
}

// Reads the header: whole (good, or nothing at all), tornTail (what a crash between creating the
// file and syncing its header leaves: a prefix of a good header), or the fault.
ScanResult checkHeader(std::string_view bytes);

enum class EntryCheck { good, incomplete, bad };

// Version 1: the entry that starts at `offset`: good (and `entry` set), incomplete (it runs past
// the end), or bad (impossible lengths or a wrong checksum). Whether its record is one an
// insertion makes is not asked here.
EntryCheck checkV1EntryAt(std::string_view bytes, std::size_t offset, Entry& entry,
                          std::size_t& size);

// The same but for the checksum (and `entry` is not set): its lengths within the limit and the
// bytes there are.
EntryCheck v1EntryShapeAt(std::string_view bytes, std::size_t offset, std::size_t& size);

// Whether the bytes from `offset` (a bad frame, version 1: entry, with no good one after it) to
// the end are what a crash can leave of the last batch: no more than one batch's bytes
// (kMaxTornBatch; version 1: its entries), and, where the bad frame's header is intact and says
// where the frame ends before the end of the bytes, nothing but zeros after that (blocks a power
// cut lost of a file grown by the write). Anything else is damage: no crash writes past a torn
// frame.
bool tornTailAt(std::string_view bytes, std::size_t offset, const ScanResult& header);

// The reading of one journal's frames (version 1: entries) at any offset, in time that does not
// grow with the lengths they claim: a walk's search past a bad frame looks at every place a frame
// could start, and bytes that claim long frames at many of them would otherwise cost the square
// of the file's size. Every count and length is held to the bytes there are before anything else
// is looked at; a candidate's checksum comes from Crc32cStretches, built at the first search.
//
// Invariants: header_ is the walked file's header as checkHeader read it (whole); bytes_ outlives
// this; stretches_, once made, serves every later search of the same walk, which moves forward.
class FrameReader {
 public:
  FrameReader(std::string_view bytes, const ScanResult& header) : bytes_(bytes), header_(header) {}

  // The good frame at `offset` (checkFrameAt), and version 1's entry there (checkV1EntryAt),
  // checked by reading their bytes: what a walk from one good frame to the next reads once.
  bool frameAt(std::size_t offset, Frame& frame) const;
  EntryCheck v1EntryAt(std::size_t offset, Entry& entry, std::size_t& size) const;

  // After a frame (version 1: entry) that is not good: where the next good one under the header
  // starts, at `from` or later; the end of the bytes when none does. Whether there is one tells
  // damage from a torn tail.
  std::size_t nextGoodFrame(std::size_t from);

  // Where a walk past a bad frame resumes, given `next`, the next good frame (version 1: entry)
  // as nextGoodFrame found it; the end of the bytes when none is left. Version 2: that frame;
  // under the file's salt, bytes a sender chose cannot pass for one. Version 1: the first good
  // entry from there on that entries chain on from (the end of the file follows it, or a good
  // entry, or an entry cut off by the end).
  std::size_t resumeAt(std::size_t next);

  // The bytes the searches have read for checksums so far: within the size of the bytes and a
  // frame's length more, however many candidates they looked at.
  std::size_t searchBytesRead() const { return stretches_ ? stretches_->bytesRead() : 0; }

 private:
  bool candidateFrameAt(std::size_t offset);
  EntryCheck candidateV1EntryAt(std::size_t offset, std::size_t& size);
  Crc32cStretches& stretches();

  std::string_view bytes_;
  ScanResult header_;
  std::optional<Crc32cStretches> stretches_;
};

// The record of every entry in `frame` is one an insertion can make.
bool insertableRecords(const Frame& frame);

// Passes the entries of the good frame (version 1: entry) at `offset` whose records an insertion
// can make to onEntry(const Entry&), counting them in `result`, and the others to
// onDropped(const Entry&), setting `impossible`; gives its size, 0 when it is not good (and then
// passes nothing). With `whole` (the server's reading) a frame holding any impossible record
// passes nothing.
template <class OnEntry, class OnDropped>
std::size_t passFrameAt(const FrameReader& reader, std::size_t offset, bool whole,
                        ScanResult& result, OnEntry& onEntry, OnDropped& onDropped,
                        bool& impossible) {
  if (result.version == v1::kFormatVersion) {
    Entry entry;
    std::size_t size = 0;
    if (reader.v1EntryAt(offset, entry, size) != EntryCheck::good) return 0;
    entry.at = entry.entryAt = offset;
    if (!insertableRecord(entry.key, entry.value)) {
      impossible = true;
      if (!whole) onDropped(entry);
      return size;
    }
    onEntry(entry);
    ++result.entries;
    return size;
  }
  Frame frame;
  if (!reader.frameAt(offset, frame)) return 0;
  if (whole && !insertableRecords(frame)) {
    impossible = true;
    return frame.size;
  }
  std::size_t at = 0;
  while (at < frame.entries.size()) {
    const std::size_t keyLength = u16At(frame.entries, at);
    const std::size_t valueLength = u16At(frame.entries, at + 2);
    const Entry entry{frame.entries.substr(at + kEntryHeaderSize, keyLength),
                      frame.entries.substr(at + kEntryHeaderSize + keyLength, valueLength), offset,
                      offset + kFrameHeaderSize + at};
    if (insertableRecord(entry.key, entry.value)) {
      onEntry(entry);
      ++result.entries;
    } else {
      impossible = true;
      onDropped(entry);
    }
    at += kEntryHeaderSize + keyLength + valueLength;
  }
  return frame.size;
}

// What a walk does at a frame (version 1: entry) that is not good.
enum class OnBadFrame {
  stop,  // the server's reading: nothing from there on is read
  skip,  // the tool's salvage: the stretch up to where reading can resume is left out
};

// Takes the stretches a walk leaves out, for a caller that has no use for them.
struct IgnoreSkipped {
  void operator()(std::size_t, std::size_t) const {}
};

// Takes the entries a walk drops, for a caller that has no use for them.
struct IgnoreDropped {
  void operator()(const Entry&) const {}
};

// Walks `bytes` (a whole journal) from the header on and passes each entry of each good frame,
// in order, to onEntry(const Entry&); a frame's entries are passed only once the whole frame has
// been found good, so a torn batch gives none. A version 1 journal is walked entry by entry.
// The first frame that is not good is the fault the result reports: a torn tail when no good
// frame under the file's salt starts anywhere after it and what is left is what a crash leaves of
// one batch (tornTailAt), damage (at its offset) otherwise. There
// the walk stops, or skips to where reading resumes (FrameReader::resumeAt) and reads on, as
// `onBadFrame` says; each stretch left out, from a bad frame to where reading resumes or to the
// end, goes to onSkipped(offset, size), and so does a torn header (a true prefix of one), whole. A
// header that is not good passes nothing. A good frame that holds a record no insertion could make
// is damage at its offset too, if it is the first fault, whatever follows it: no server wrote it.
// There a stopping walk stops, passing none of its entries; a skipping walk passes the frame's
// other entries and each such entry goes to onDropped(const Entry&). The result's entries and
// frames count what was passed; goodEnd is where the last good frame ends (the header's end when
// there is none). After damage or a bad header, the server throws away the entries already passed.
// The walk takes time linear in the size of `bytes`.
template <class OnEntry, class OnSkipped = IgnoreSkipped, class OnDropped = IgnoreDropped>
ScanResult walk(std::string_view bytes, OnBadFrame onBadFrame, OnEntry&& onEntry,
                OnSkipped&& onSkipped = {}, OnDropped&& onDropped = {}) {
  ScanResult result = checkHeader(bytes);
  if (result.status == ScanStatus::tornTail) onSkipped(std::size_t{0}, bytes.size());
  if (result.status != ScanStatus::whole || bytes.empty()) return result;
  FrameReader reader(bytes, result);
  const bool stopping = onBadFrame == OnBadFrame::stop;
  std::size_t offset = result.goodEnd;
  while (offset < bytes.size()) {
    bool impossible = false;
    const std::size_t size =
        passFrameAt(reader, offset, stopping, result, onEntry, onDropped, impossible);
    if (impossible && result.status == ScanStatus::whole) {
      result.status = ScanStatus::damaged;
      result.damageOffset = offset;
      result.impossibleRecord = true;
    }
    if (impossible && stopping) return result;
    if (size > 0) {
      ++result.frames;
      offset += size;
      result.goodEnd = offset;
      continue;
    }
    const std::size_t next = reader.nextGoodFrame(offset + 1);
    if (result.status == ScanStatus::whole) {
      const bool damaged = next < bytes.size() || !tornTailAt(bytes, offset, result);
      result.status = damaged ? ScanStatus::damaged : ScanStatus::tornTail;
      if (damaged) result.damageOffset = offset;
    }
    const std::size_t resume = stopping ? bytes.size() : reader.resumeAt(next);
    onSkipped(offset, resume - offset);
    offset = resume;
  }
  return result;
}

// The words a journal is refused with, the same for the server and the tool: a bad header, an
// unknown version or damage (a walk that found neither whole nor tornTail).
std::string refusal(std::string_view path, const ScanResult& scan);

}  // namespace ledger::journal
