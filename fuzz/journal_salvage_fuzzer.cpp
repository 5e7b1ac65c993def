// Fuzzes the journal tool's walk past damage and salvage, on both format versions. Never crashes
// on any bytes; the good frames (version 1: entries) and the skipped stretches cover the file
// after the header exactly, in order; no stretch holds an offset where reading should have
// resumed, and each ends at one; up to the first fault it reads as the server's walk does; the
// salvaged journal is version 2 under the new salt, whole, holds exactly the entries passed, and
// salvages to itself under that salt; an entry is passed when its record is one an insertion makes
// and dropped when not, and a dropped one is damage. Input as journal_fuzzer's, so its seeds serve:
// byte 0 even, the rest is a journal file as it stands; byte 0 odd, a journal built from the rest
// and then damaged (fuzz/journal_input.h says how), in format version 2 (bit 1 clear) or 1 (bit 1
// set).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/journal_check.h"
#include "journal_input.h"
#include "protocol_model.h"

namespace {

using namespace ledger::fuzz;
namespace journal = ledger::journal;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr journal::Salt kSalvageSalt = 0x1122334455667788ULL;

// Where reading must resume after a bad frame: a good frame under the file's salt; in version 1,
// a good entry not followed by a bad one.
bool resumesAt(std::string_view file, std::size_t offset, const journal::ScanResult& header) {
  if (header.version != journal::v1::kFormatVersion) {
    journal::Frame frame;
    return journal::checkFrameAt(file, offset, header.salt, frame);
  }
  journal::Entry entry;
  std::size_t size = 0;
  if (journal::checkV1EntryAt(file, offset, entry, size) != journal::EntryCheck::good) return false;
  const std::size_t next = offset + size;
  return next == file.size() ||
         journal::checkV1EntryAt(file, next, entry, size) != journal::EntryCheck::bad;
}

struct Walked {
  journal::ScanResult result;
  Pairs entries;
  std::vector<journal::Skipped> skipped;
  std::size_t dropped = 0;
};

Walked walkPastDamage(std::string_view file) {
  Walked w;
  const journal::ScanResult header = journal::checkHeader(file);
  const bool v1 = header.version == journal::v1::kFormatVersion;
  std::size_t cursor = header.goodEnd;
  std::size_t frameAt = 0;  // of the last frame whose entries came
  // Each entry of a good frame is passed or dropped, in the frame's order.
  const auto cover = [&](const journal::Entry& e) {
    if (v1) {
      require(e.at == cursor && e.entryAt == cursor);
      cursor += journal::v1::kEntryHeaderSize + e.key.size() + e.value.size();
      return;
    }
    if (e.at != frameAt) {
      require(e.at == cursor);
      frameAt = e.at;
      cursor += journal::kFrameHeaderSize;
    }
    require(e.entryAt == cursor);
    cursor += journal::entrySize(e.key, e.value);
  };
  w.result = journal::walk(
      file, journal::OnBadFrame::skip,
      [&](const journal::Entry& e) {
        require(ledger::insertableRecord(e.key, e.value));
        w.entries.emplace_back(e.key, e.value);
        cover(e);
      },
      [&](std::size_t offset, std::size_t size) {
        // A torn header is skipped whole, from 0; every other stretch starts where the last
        // frame or stretch ended.
        require(offset == (header.status == journal::ScanStatus::tornTail ? 0 : cursor));
        require(size > 0);
        w.skipped.push_back({offset, size});
        cursor = offset + size;
      },
      [&](const journal::Entry& e) {
        require(!ledger::insertableRecord(e.key, e.value));
        ++w.dropped;
        cover(e);
      });
  if (w.dropped > 0) require(w.result.status == journal::ScanStatus::damaged);
  if (journal::readable(w.result) && header.status == journal::ScanStatus::whole && !file.empty()) {
    require(cursor == file.size());
  }
  return w;
}

void check(std::string_view file) {
  const Walked w = walkPastDamage(file);
  const journal::ScanResult header = journal::checkHeader(file);
  require(w.result.entries == w.entries.size());
  for (const auto& stretch : w.skipped) {
    if (stretch.offset == 0) continue;  // a torn header
    require(!resumesAt(file, stretch.offset, header));
    const std::size_t end = stretch.offset + stretch.size;
    require(end == file.size() || resumesAt(file, end, header));
    for (std::size_t at = stretch.offset + 1; at < stretch.offset + stretch.size; ++at) {
      require(!resumesAt(file, at, header));
    }
  }
  // Up to the first fault, the server's reading.
  Pairs scanned;
  const auto first = journal::walk(file, journal::OnBadFrame::stop, [&](const journal::Entry& e) {
    scanned.emplace_back(e.key, e.value);
  });
  require(first.status == w.result.status);
  if (first.status == journal::ScanStatus::damaged)
    require(first.damageOffset == w.result.damageOffset);
  require(scanned.size() <= w.entries.size());
  require(Pairs(w.entries.begin(), w.entries.begin() + scanned.size()) == scanned);
  if (first.status == journal::ScanStatus::whole) require(scanned == w.entries);

  std::string out;
  const auto salvaged = journal::salvage(file, kSalvageSalt, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  require(salvaged.written);
  if (!journal::readable(w.result)) {
    require(out.empty());
    return;
  }
  require(salvaged.skipped == w.skipped);
  require(salvaged.dropped.size() == w.dropped);
  require(salvaged.outBytes == out.size());
  const Walked again = walkPastDamage(out);
  require(again.result.status == journal::ScanStatus::whole && again.skipped.empty());
  require(again.result.version == journal::kFormatVersion && again.result.salt == kSalvageSalt);
  require(again.entries == w.entries);
  std::string twice;
  journal::salvage(out, kSalvageSalt, [&](std::string_view piece) {
    twice += piece;
    return true;
  });
  require(twice == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check(input);
  } else {
    check(damagedJournal(Input(input), (data[0] & 2) != 0).file);
  }
  return 0;
}
