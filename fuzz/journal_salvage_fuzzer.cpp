// Fuzzes the journal tool's walk past damage and salvage. Never crashes on any bytes; the good
// entries and the skipped stretches cover the file after the header exactly, in order; no
// stretch holds an offset where reading should have resumed, and each ends at one; up to the first
// fault it reads as the server's scan does; the salvaged journal is whole, holds exactly the
// entries passed, and salvages to itself. Input as journal_fuzzer's (its seeds serve): byte 0 even,
// the rest is a journal file as it stands; byte 0 odd, a journal built from the rest and then
// damaged (byte 1: 0-3 changes, byte 2: bytes cut off the end, 3 bytes a change, then entries: a
// key length byte, bit 7 a long value, a value length byte, the bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal_check.h"
#include "protocol_model.h"

namespace {

using namespace ledger::fuzz;
namespace journal = ledger::journal;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return b;
  }
  std::string_view take(std::size_t n) {
    const auto part = bytes_.substr(0, n);
    bytes_.remove_prefix(part.size());
    return part;
  }

 private:
  std::string_view bytes_;
};

std::string builtAndDamaged(Input in) {
  const std::size_t changeCount = in.byte() % 4;
  const std::size_t cut = in.byte();
  std::vector<std::pair<std::size_t, std::uint8_t>> changes;
  for (std::size_t i = 0; i < changeCount; ++i) {
    const std::size_t offset = in.byte() | std::size_t{in.byte()} << 8;
    changes.emplace_back(offset, in.byte());
  }
  std::string file;
  journal::appendHeader(file);
  while (!in.empty()) {
    const std::uint8_t keyByte = in.byte();
    const std::size_t valueLength = keyByte & 0x80 ? in.byte() * 16u : in.byte();
    const std::string key(in.take(keyByte & 0x0f));
    journal::appendEntry(file, key, in.take(valueLength));
  }
  file.resize(file.size() - std::min(cut, file.size()));
  for (const auto& [offset, mask] : changes) {
    if (!file.empty()) file[offset % file.size()] ^= static_cast<char>(mask);
  }
  return file;
}

// Where reading must resume after a bad entry: a good entry not followed by a bad one.
bool resumesAt(std::string_view file, std::size_t offset) {
  journal::Entry entry;
  std::size_t size = 0;
  if (journal::checkEntryAt(file, offset, entry, size) != journal::EntryCheck::good) return false;
  const std::size_t next = offset + size;
  return next == file.size() ||
         journal::checkEntryAt(file, next, entry, size) != journal::EntryCheck::bad;
}

struct Walked {
  journal::ScanResult result;
  Pairs entries;
  std::vector<journal::Skipped> skipped;
};

Walked walk(std::string_view file) {
  Walked w;
  std::size_t cursor = journal::kHeaderSize;
  w.result = journal::scanPastDamage(
      file,
      [&](const journal::Entry& e) {
        w.entries.emplace_back(e.key, e.value);
        cursor += journal::entrySize(e.key, e.value);
      },
      [&](std::size_t offset, std::size_t size) {
        // A torn header is skipped whole, from 0; every other stretch starts where the last
        // entry or stretch ended.
        require(offset == (file.size() < journal::kHeaderSize ? 0 : cursor));
        require(size > 0);
        w.skipped.push_back({offset, size});
        cursor = offset + size;
      });
  if (journal::readable(w.result) && file.size() >= journal::kHeaderSize) {
    require(cursor == file.size());
  }
  return w;
}

void check(std::string_view file) {
  const Walked w = walk(file);
  require(w.result.entries == w.entries.size());
  for (const auto& stretch : w.skipped) {
    if (stretch.offset == 0) continue;  // a torn header
    require(!resumesAt(file, stretch.offset));
    const std::size_t end = stretch.offset + stretch.size;
    require(end == file.size() || resumesAt(file, end));
    for (std::size_t at = stretch.offset + 1; at < stretch.offset + stretch.size; ++at) {
      require(!resumesAt(file, at));
    }
  }
  // Up to the first fault, the server's reading.
  Pairs scanned;
  const auto first =
      journal::scan(file, [&](const journal::Entry& e) { scanned.emplace_back(e.key, e.value); });
  require(first.status == w.result.status);
  if (first.status == journal::ScanStatus::damaged)
    require(first.damageOffset == w.result.damageOffset);
  require(scanned.size() <= w.entries.size());
  require(Pairs(w.entries.begin(), w.entries.begin() + scanned.size()) == scanned);
  if (first.status == journal::ScanStatus::whole) require(scanned == w.entries);

  std::string out;
  const auto salvaged = journal::salvage(file, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  require(salvaged.written);
  if (!journal::readable(w.result)) {
    require(out.empty());
    return;
  }
  require(salvaged.skipped == w.skipped);
  require(salvaged.outBytes == out.size());
  const Walked again = walk(out);
  require(again.result.status == journal::ScanStatus::whole && again.skipped.empty());
  require(again.entries == w.entries);
  std::string twice;
  journal::salvage(out, [&](std::string_view piece) {
    twice += piece;
    return true;
  });
  require(twice == out);
  if (w.result.status == journal::ScanStatus::whole && !file.empty()) require(out == file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check(input);
  } else {
    check(builtAndDamaged(Input(input)));
  }
  return 0;
}
