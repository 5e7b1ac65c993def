// Journal encoding and the checks the reader makes, byte by byte.
#include "journal/journal_format.h"

#include <algorithm>

#include "journal/crc32c.h"
#include "journal/little_endian.h"

namespace ledger::journal {
namespace {

// The first bytes tell a journal from text or a stray file and catch a transfer that rewrote
// line ends or stopped at a ^Z.
constexpr std::string_view kMagic("\x89TLJ\r\n\x1a\n", 8);

std::string saltBytes(Salt salt) {
  std::string bytes;
  appendU64(bytes, salt);
  return bytes;
}

// The magic and a version: the part of a header that does not depend on the file's salt.
std::string headerStart(std::uint32_t version) {
  std::string start(kMagic);
  appendU32(start, version);
  return start;
}

// The entries fill `entries` exactly, `count` of them, each within the length limit.
bool entriesFit(std::string_view entries, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (entries.size() - at < kEntryHeaderSize) return false;
    const std::size_t text = std::size_t{u16At(entries, at)} + u16At(entries, at + 2);
    if (text > kMaxEntryText || entries.size() - at - kEntryHeaderSize < text) return false;
    at += kEntryHeaderSize + text;
  }
  return at == entries.size();
}

}  // namespace

void appendHeader(std::string& out, Salt salt) {
  std::string header = headerStart(kFormatVersion);
  appendU64(header, salt);
  appendU32(header, crc32c(header));
  out += header;
}

std::size_t entrySize(std::string_view key, std::string_view value) {
  return kEntryHeaderSize + key.size() + value.size();
}

void appendEntry(std::string& out, std::string_view key, std::string_view value) {
  appendU16(out, static_cast<std::uint16_t>(key.size()));
  appendU16(out, static_cast<std::uint16_t>(value.size()));
  out += key;
  out += value;
}

std::size_t countEntries(std::string_view entries) {
  std::size_t count = 0;
  forEachEntry(entries, [&](std::string_view, std::string_view) { ++count; });
  return count;
}

void appendFrameHeader(std::string& out, Salt salt, std::string_view entries, std::size_t count) {
  const std::size_t start = out.size();
  appendU64(out, salt);
  appendU32(out, static_cast<std::uint32_t>(entries.size()));
  appendU32(out, static_cast<std::uint32_t>(count));
  appendU32(out, crc32c(entries, crc32c(std::string_view(out).substr(start, 16))));
}

void appendFrame(std::string& out, Salt salt, std::string_view entries, std::size_t count) {
  appendFrameHeader(out, salt, entries, count);
  out += entries;
}

void appendFrames(std::string& out, Salt salt, std::string_view entries) {
  std::size_t start = 0;
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < entries.size()) {
    at += kEntryHeaderSize + u16At(entries, at) + u16At(entries, at + 2);
    if (++count < kMaxFrameEntries && at < entries.size()) continue;
    appendFrame(out, salt, entries.substr(start, at - start), count);
    start = at;
    count = 0;
  }
}

namespace v1 {

void appendHeader(std::string& out) {
  std::string header = headerStart(kFormatVersion);
  appendU32(header, crc32c(header));
  out += header;
}

void appendEntry(std::string& out, std::string_view key, std::string_view value) {
  const std::size_t start = out.size();
  appendU32(out, 0);  // the checksum, filled in below
  appendU16(out, static_cast<std::uint16_t>(key.size()));
  appendU16(out, static_cast<std::uint16_t>(value.size()));
  out += key;
  out += value;
  putLittleEndian(out, start, crc32c(std::string_view(out).substr(start + 4)));
}

}  // namespace v1

namespace {

// The frame header at `offset` under `salt`, its count and length within the limits and within
// the bytes there are: what can be told without reading the entries.
bool frameHeaderFits(std::string_view bytes, std::size_t offset, Salt salt, std::size_t& length,
                     std::size_t& count) {
  if (bytes.size() - offset < kFrameHeaderSize || u64At(bytes, offset) != salt) return false;
  length = u32At(bytes, offset + 8);
  count = u32At(bytes, offset + 12);
  if (count == 0 || count > kMaxFrameEntries || length > kMaxFrameEntryBytes) return false;
  return length >= count * kEntryHeaderSize && bytes.size() - offset - kFrameHeaderSize >= length;
}

std::uint32_t frameCrcWanted(std::string_view bytes, std::size_t offset) {
  return u32At(bytes, offset + 16);
}

// The lengths of the version 1 entry at `offset`: incomplete when its header runs past the end.
EntryCheck v1Lengths(std::string_view bytes, std::size_t offset, std::size_t& size) {
  if (bytes.size() - offset < v1::kEntryHeaderSize) return EntryCheck::incomplete;
  const std::size_t text = std::size_t{u16At(bytes, offset + 4)} + u16At(bytes, offset + 6);
  if (text > kMaxEntryText) return EntryCheck::bad;
  size = v1::kEntryHeaderSize + text;
  return bytes.size() - offset < size ? EntryCheck::incomplete : EntryCheck::good;
}

void setV1Entry(std::string_view bytes, std::size_t offset, Entry& entry) {
  const std::size_t keyLength = u16At(bytes, offset + 4);
  const std::size_t valueLength = u16At(bytes, offset + 6);
  entry.key = bytes.substr(offset + v1::kEntryHeaderSize, keyLength);
  entry.value = bytes.substr(offset + v1::kEntryHeaderSize + keyLength, valueLength);
}

}  // namespace

bool frameShapeFitsAt(std::string_view bytes, std::size_t offset, Salt salt, Frame& frame) {
  std::size_t length = 0;
  std::size_t count = 0;
  if (!frameHeaderFits(bytes, offset, salt, length, count)) return false;
  const std::string_view entries = bytes.substr(offset + kFrameHeaderSize, length);
  if (!entriesFit(entries, count)) return false;
  frame = Frame{entries, count, kFrameHeaderSize + length};
  return true;
}

bool checkFrameAt(std::string_view bytes, std::size_t offset, Salt salt, Frame& frame) {
  // The shape first: the entries' lengths take at most `count` steps, the checksum `length`
  // bytes.
  Frame shaped;
  if (!frameShapeFitsAt(bytes, offset, salt, shaped)) return false;
  if (crc32c(shaped.entries, crc32c(bytes.substr(offset, 16))) != frameCrcWanted(bytes, offset)) {
    return false;
  }
  frame = shaped;
  return true;
}

EntryCheck v1EntryShapeAt(std::string_view bytes, std::size_t offset, std::size_t& size) {
  return v1Lengths(bytes, offset, size);
}

EntryCheck checkV1EntryAt(std::string_view bytes, std::size_t offset, Entry& entry,
                          std::size_t& size) {
  if (const EntryCheck lengths = v1Lengths(bytes, offset, size); lengths != EntryCheck::good) {
    return lengths;
  }
  if (crc32c(bytes.substr(offset + 4, size - 4)) != u32At(bytes, offset)) return EntryCheck::bad;
  setV1Entry(bytes, offset, entry);
  return EntryCheck::good;
}

bool tornTailAt(std::string_view bytes, std::size_t offset, const ScanResult& header) {
  const std::size_t left = bytes.size() - offset;
  if (header.version == v1::kFormatVersion) return left <= v1::kMaxTornBatch;
  if (left > kMaxTornBatch) return false;
  // A frame header lost with its block reads as zeros, and then where the frame ends is unknown.
  if (left < kFrameHeaderSize || u64At(bytes, offset) != header.salt) return true;
  const std::size_t frameEnd = kFrameHeaderSize + std::size_t{u32At(bytes, offset + 8)};
  if (frameEnd >= left) return true;
  const std::string_view after = bytes.substr(offset + frameEnd);
  return after.find_first_not_of('\0') == std::string_view::npos;
}

bool insertableRecords(const Frame& frame) {
  bool all = true;
  forEachEntry(frame.entries, [&](std::string_view key, std::string_view value) {
    all = all && insertableRecord(key, value);
  });
  return all;
}

bool FrameReader::frameAt(std::size_t offset, Frame& frame) const {
  return checkFrameAt(bytes_, offset, header_.salt, frame);
}

EntryCheck FrameReader::v1EntryAt(std::size_t offset, Entry& entry, std::size_t& size) const {
  return checkV1EntryAt(bytes_, offset, entry, size);
}

Crc32cStretches& FrameReader::stretches() {
  if (!stretches_) {
    const std::size_t longest = header_.version == v1::kFormatVersion
                                    ? v1::kEntryHeaderSize - 4 + kMaxEntryText
                                    : kMaxFrameEntryBytes;
    stretches_.emplace(bytes_, longest);
  }
  return *stretches_;
}

// As checkFrameAt, but the checksum (the costly part) from the registers, and before the
// entries' lengths, which take up to kMaxFrameEntries steps.
bool FrameReader::candidateFrameAt(std::size_t offset) {
  std::size_t length = 0;
  std::size_t count = 0;
  if (!frameHeaderFits(bytes_, offset, header_.salt, length, count)) return false;
  const std::uint32_t crc =
      stretches().of(offset + kFrameHeaderSize, length, crc32c(bytes_.substr(offset, 16)));
  return crc == frameCrcWanted(bytes_, offset) &&
         entriesFit(bytes_.substr(offset + kFrameHeaderSize, length), count);
}

EntryCheck FrameReader::candidateV1EntryAt(std::size_t offset, std::size_t& size) {
  if (const EntryCheck lengths = v1Lengths(bytes_, offset, size); lengths != EntryCheck::good) {
    return lengths;
  }
  return stretches().of(offset + 4, size - 4) == u32At(bytes_, offset) ? EntryCheck::good
                                                                       : EntryCheck::bad;
}

std::size_t FrameReader::nextGoodFrame(std::size_t from) {
  if (header_.version == v1::kFormatVersion) {
    for (std::size_t at = from; at + v1::kEntryHeaderSize <= bytes_.size(); ++at) {
      std::size_t size = 0;
      if (candidateV1EntryAt(at, size) == EntryCheck::good) return at;
    }
    return bytes_.size();
  }
  // Only where the salt's bytes are can a frame start.
  const std::string needle = saltBytes(header_.salt);
  for (std::size_t at = bytes_.find(needle, from); at != std::string_view::npos;
       at = bytes_.find(needle, at + 1)) {
    if (candidateFrameAt(at)) return at;
  }
  return bytes_.size();
}

std::size_t FrameReader::resumeAt(std::size_t next) {
  if (header_.version != v1::kFormatVersion) return next;
  for (std::size_t at = next; at + v1::kEntryHeaderSize <= bytes_.size(); ++at) {
    std::size_t size = 0;
    if (candidateV1EntryAt(at, size) != EntryCheck::good) continue;
    // A good entry alone may be the bytes of a value that holds an encoded entry; real entries
    // are followed by more of them or by the end.
    const std::size_t after = at + size;
    if (after == bytes_.size() || candidateV1EntryAt(after, size) != EntryCheck::bad) return at;
  }
  return bytes_.size();
}

ScanResult checkHeader(std::string_view bytes) {
  ScanResult result;
  const std::string v1Start = headerStart(v1::kFormatVersion);
  const std::string v2Start = headerStart(kFormatVersion);
  // A crash between creating the file and syncing its header leaves a prefix of it; the salt and
  // the checksum of a version 2 header cannot be told from any other bytes.
  const auto tornHeader = [&](const std::string& start, std::size_t size) {
    const std::size_t known = std::min(bytes.size(), start.size());
    return bytes.size() < size &&
           bytes.substr(0, known) == std::string_view(start).substr(0, known);
  };
  if (bytes.empty()) return result;
  std::string v1Header;
  v1::appendHeader(v1Header);
  // Or, where the header was written into a file that was there already, its size without its
  // bytes: zeros.
  const bool zeroHeader =
      bytes.size() <= kHeaderSize && bytes.find_first_not_of('\0') == std::string_view::npos;
  if (tornHeader(v2Start, kHeaderSize) || zeroHeader ||
      (bytes.size() < v1::kHeaderSize && std::string_view(v1Header).starts_with(bytes))) {
    result.status = ScanStatus::tornTail;
    return result;
  }
  if (bytes.size() < v2Start.size() || !bytes.starts_with(kMagic)) {
    result.status = ScanStatus::badHeader;
    return result;
  }
  const std::uint32_t version = u32At(bytes, kMagic.size());
  std::size_t size = 0;
  if (version == v1::kFormatVersion) {
    size = v1::kHeaderSize;
  } else if (version == kFormatVersion) {
    size = kHeaderSize;
  } else {
    result.status = ScanStatus::unknownVersion;
    result.version = version;
    result.damageOffset = kMagic.size();
    return result;
  }
  if (bytes.size() < size || crc32c(bytes.substr(0, size - 4)) != u32At(bytes, size - 4)) {
    result.status = ScanStatus::badHeader;
    return result;
  }
  result.version = version;
  if (version == kFormatVersion) result.salt = u64At(bytes, 12);
  result.goodEnd = size;
  return result;
}

std::string refusal(std::string_view path, const ScanResult& scan) {
  const std::string journal = "Journal " + std::string(path);
  switch (scan.status) {
    case ScanStatus::badHeader:
      return journal + ": not a journal (bad header at offset 0)";
    case ScanStatus::unknownVersion:
      return journal + ": unknown format version " + std::to_string(scan.version) + " at offset " +
             std::to_string(scan.damageOffset);
    default:
      return journal +
             (scan.version == v1::kFormatVersion ? ": damaged entry at offset "
                                                 : ": damaged batch at offset ") +
             std::to_string(scan.damageOffset);
  }
}

}  // namespace ledger::journal
