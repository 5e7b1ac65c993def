// Journal encoding and the checks the reader makes, byte by byte.
#include "journal_format.h"

#include "crc32c.h"

namespace ledger::journal {
namespace {

// The first bytes tell a journal from text or a stray file and catch a transfer that rewrote
// line ends or stopped at a ^Z.
constexpr std::string_view kMagic("\x89TLJ\r\n\x1a\n", 8);

// Lowest byte first, one byte per shift: 0x01020304 appends 04 03 02 01.
void appendU32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

void appendU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// The byte at `at` ends lowest: 04 03 02 01 give 0x01020304.
std::uint32_t u32At(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::uint16_t u16At(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The exact 16 bytes a good header has, for telling a true prefix of one from a foreign file.
std::string goodHeader() {
  std::string header;
  appendHeader(header);
  return header;
}

}  // namespace

void appendHeader(std::string& out) {
  std::string header(kMagic);
  appendU32(header, kFormatVersion);
  // The checksum covers the magic and the version, the 12 bytes that checkHeader recomputes.
  appendU32(header, crc32c(header));
  out += header;
}

std::size_t entrySize(std::string_view key, std::string_view value) {
  return kEntryHeaderSize + key.size() + value.size();
}

void appendEntry(std::string& out, std::string_view key, std::string_view value) {
  const std::size_t start = out.size();
  appendU32(out, 0);  // the checksum, filled in below
  // The casts are exact only under the caller's limit: each length must fit 16 bits, which
  // kMaxEntryText keeps.
  appendU16(out, static_cast<std::uint16_t>(key.size()));
  appendU16(out, static_cast<std::uint16_t>(value.size()));
  out += key;
  out += value;
  // Covers the lengths, key and value; it is written low byte first, as u32At reads it.
  const std::uint32_t crc = crc32c(std::string_view(out).substr(start + 4));
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

EntryCheck checkEntryAt(std::string_view bytes, std::size_t offset, Entry& entry,
                        std::size_t& size) {
  // offset must not pass bytes.size(), or the unsigned difference wraps; scan and resynchronise
  // only call with offset below the end.
  if (bytes.size() - offset < kEntryHeaderSize) return EntryCheck::incomplete;
  const std::size_t keyLength = u16At(bytes, offset + 4);
  const std::size_t valueLength = u16At(bytes, offset + 6);
  // The sum is at most 131070, so it cannot overflow; over 4096 is bad rather than incomplete, as
  // no writer makes such an entry.
  if (keyLength + valueLength > kMaxEntryText) return EntryCheck::bad;
  size = kEntryHeaderSize + keyLength + valueLength;
  if (bytes.size() - offset < size) return EntryCheck::incomplete;
  if (crc32c(bytes.substr(offset + 4, size - 4)) != u32At(bytes, offset)) return EntryCheck::bad;
  // These are views into `bytes`, valid only while the caller's buffer lives.
  entry.key = bytes.substr(offset + kEntryHeaderSize, keyLength);
  entry.value = bytes.substr(offset + kEntryHeaderSize + keyLength, valueLength);
  return EntryCheck::good;
}

ScanResult checkHeader(std::string_view bytes) {
  ScanResult result;
  const std::string good = goodHeader();
  if (bytes.size() < kHeaderSize) {
    // A crash between creating the file and syncing its header leaves a prefix of it.
    if (good.starts_with(bytes)) {
      // Empty means a journal still to be written; a true prefix of the header is a torn tail with
      // goodEnd 0.
      result.status = bytes.empty() ? ScanStatus::whole : ScanStatus::tornTail;
    } else {
      result.status = ScanStatus::badHeader;
    }
    return result;
  }
  // A foreign file is badHeader before its version field is read.
  if (!bytes.starts_with(kMagic) || crc32c(bytes.substr(0, 12)) != u32At(bytes, 12)) {
    result.status = ScanStatus::badHeader;
    return result;
  }
  result.version = u32At(bytes, kMagic.size());
  if (result.version != kFormatVersion) {
    result.status = ScanStatus::unknownVersion;
    // Offset 8 is where the version field starts, just after the magic.
    result.damageOffset = kMagic.size();
    return result;
  }
  result.goodEnd = kHeaderSize;
  return result;
}

bool goodEntryFrom(std::string_view bytes, std::size_t from) {
  // Tries every byte offset, since a damaged length says nothing of where the next entry starts.
  for (std::size_t offset = from; offset + kEntryHeaderSize <= bytes.size(); ++offset) {
    Entry entry;
    std::size_t size = 0;
    if (checkEntryAt(bytes, offset, entry, size) == EntryCheck::good) return true;
  }
  return false;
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
      return journal + ": damaged entry at offset " + std::to_string(scan.damageOffset);
  }
}

std::size_t resynchronise(std::string_view bytes, std::size_t offset) {
  for (std::size_t at = offset + 1; at + kEntryHeaderSize <= bytes.size(); ++at) {
    Entry entry;
    std::size_t size = 0;
    if (checkEntryAt(bytes, at, entry, size) != EntryCheck::good) continue;
    // A good entry alone may be the bytes of a value that holds an encoded entry; real entries
    // are followed by more of them or by the end.
    const std::size_t next = at + size;
    // A following entry that is only incomplete still counts, as at a torn end; only a bad one
    // rejects this candidate.
    if (next == bytes.size() || checkEntryAt(bytes, next, entry, size) != EntryCheck::bad) {
      return at;
    }
  }
  return bytes.size();
}

}  // namespace ledger::journal
