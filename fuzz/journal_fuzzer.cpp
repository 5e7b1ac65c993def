// Fuzzes the journal reader. Never crashes on any bytes; never passes on a frame (or a version 1
// entry) that was changed or cut, nor a record no insertion could make; a torn batch is never taken
// for damage unless a good frame follows it or more is left than a crash leaves of one batch; a
// replay gives the records a reference model gives for the entries it kept. Input, byte 0 even: the
// rest is taken as a journal file as it stands; every entry the reader keeps, encoded again in its
// frames, must give back the file's bytes up to where it stopped. Byte 0 odd: a journal is built
// from the rest and then damaged (fuzz/journal_input.h says how), in format version 2 (bit 1 clear)
// or 1 (bit 1 set). The replay's count of the live records' size must be the size of a snapshot of
// the store it built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_replay.h"
#include "journal_input.h"
#include "protocol_model.h"

namespace {

using namespace ledger::fuzz;
namespace journal = ledger::journal;

// The kept entries encoded again: version 1 one by one, version 2 in the frames they came in.
std::string encodeAgain(const journal::ScanResult& result,
                        const std::vector<journal::Entry>& kept) {
  std::string again;
  if (result.goodEnd == 0) return again;
  if (result.version == journal::v1::kFormatVersion) {
    journal::v1::appendHeader(again);
    for (const auto& e : kept) journal::v1::appendEntry(again, e.key, e.value);
    return again;
  }
  journal::appendHeader(again, result.salt);
  for (std::size_t i = 0; i < kept.size();) {
    std::string entries;
    std::size_t count = 0;
    const std::size_t at = kept[i].at;
    for (; i < kept.size() && kept[i].at == at; ++i, ++count) {
      journal::appendEntry(entries, kept[i].key, kept[i].value);
    }
    journal::appendFrame(again, result.salt, entries, count);
  }
  return again;
}

void checkAsItStands(std::string_view file) {
  std::vector<journal::Entry> kept;
  const auto result = journal::walk(file, journal::OnBadFrame::stop,
                                    [&](const journal::Entry& e) { kept.push_back(e); });
  require(result.entries == kept.size());
  require(result.goodEnd <= file.size());
  for (const auto& e : kept) require(ledger::insertableRecord(e.key, e.value));
  // A good frame holding such a record is damage where it starts, whatever follows.
  if (result.impossibleRecord) require(result.status == journal::ScanStatus::damaged);
  if (result.status == journal::ScanStatus::badHeader ||
      result.status == journal::ScanStatus::unknownVersion) {
    require(kept.empty() && result.goodEnd == 0);
    return;
  }
  require(encodeAgain(result, kept) == file.substr(0, result.goodEnd));
  if (result.status == journal::ScanStatus::whole) require(result.goodEnd == file.size());
  if (result.status == journal::ScanStatus::damaged) require(result.damageOffset == result.goodEnd);
}

// Damage needs a good frame (a good entry, in version 1) after the bad one, at any offset: one
// whose bytes are exactly what encoding its entries again gives.
bool encodedAfter(std::string_view file, std::size_t bad, std::uint32_t version) {
  for (std::size_t offset = bad + 1; offset < file.size(); ++offset) {
    std::string again;
    std::size_t size = 0;
    if (version == journal::v1::kFormatVersion) {
      journal::Entry entry;
      if (journal::checkV1EntryAt(file, offset, entry, size) != journal::EntryCheck::good) continue;
      journal::v1::appendEntry(again, entry.key, entry.value);
    } else {
      journal::Frame frame;
      if (!journal::checkFrameAt(file, offset, kBuiltSalt, frame)) continue;
      size = frame.size;
      std::string entries;
      journal::forEachEntry(frame.entries, [&](std::string_view k, std::string_view v) {
        journal::appendEntry(entries, k, v);
      });
      journal::appendFrame(again, kBuiltSalt, entries, frame.count);
    }
    if (file.substr(offset, size) == again) return true;
  }
  return false;
}

// What a crash can leave after the good frames, from `bad` on: no more than one batch of the
// largest insertions, and where a frame header under the salt is there, nothing but zeros after
// where it says the frame ends. Anything else is damage, whatever follows it.
bool crashCouldLeave(std::string_view file, std::size_t bad, bool v1) {
  const std::size_t left = file.size() - bad;
  if (v1) return left <= ledger::kMaxBatchDatagrams * (8 + ledger::kMaxDatagram);
  if (left > journal::kFrameHeaderSize + ledger::kMaxBatchDatagrams * (4 + ledger::kMaxDatagram))
    return false;
  std::string salt;
  journal::appendU64(salt, kBuiltSalt);
  if (left < journal::kFrameHeaderSize || file.substr(bad, 8) != salt) return true;
  const std::size_t end = bad + journal::kFrameHeaderSize + journal::u32At(file, bad + 8);
  for (std::size_t at = end; at < file.size(); ++at) {
    if (file[at] != '\0') return false;
  }
  return true;
}

void checkBuiltAndDamaged(Input in, bool v1) {
  const DamagedJournal built = damagedJournal(in, v1);
  const std::string& file = built.file;
  const std::string& original = built.written;
  const std::vector<std::size_t>& starts = built.starts;
  const std::vector<std::size_t>& unitEntries = built.unitEntries;
  const auto& entries = built.entries;
  const std::size_t length = original.size();
  const std::size_t headerSize = v1 ? journal::v1::kHeaderSize : journal::kHeaderSize;
  // The first byte that differs from what was written, or the cut.
  const auto firstChanged = static_cast<std::size_t>(
      std::mismatch(file.begin(), file.end(), original.begin()).first - file.begin());
  std::size_t lastChanged = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != original[i]) lastChanged = i;
  }
  // Units wholly before the first change are intact and must all be kept; none after it may be.
  std::size_t intact = 0;
  std::size_t intactEntries = 0;
  while (intact + 1 < starts.size() && starts[intact + 1] <= firstChanged) {
    intactEntries += unitEntries[intact++];
  }

  ledger::RecordStore store(4, ledger::HashSeed{});
  std::size_t live = 0;
  const auto result = journal::replay(file, store, &live);
  checkAsItStands(file);

  if (firstChanged < headerSize) {
    require(result.entries == 0 && result.goodEnd == 0);
    if (file.empty())
      require(result.status == journal::ScanStatus::whole);
    else if (firstChanged == file.size())
      require(result.status == journal::ScanStatus::tornTail);
    else
      require(result.status != journal::ScanStatus::whole &&
              result.status != journal::ScanStatus::damaged);
    return;
  }
  require(result.entries == intactEntries);
  require(result.goodEnd == starts[intact]);
  const bool atBoundary = length == starts[intact];
  const bool changedBytes = firstChanged < file.size();
  if (!changedBytes && atBoundary) {
    require(result.status == journal::ScanStatus::whole);
  } else {
    // An intact unit after every change: good data follows, so it is damage, never a cut.
    bool goodAfter = false;
    bool anyIntactAfter = false;
    for (std::size_t i = intact + 1; i + 1 < starts.size(); ++i) {
      if (starts[i + 1] > length) break;
      const bool unchanged = std::equal(file.begin() + starts[i], file.begin() + starts[i + 1],
                                        original.begin() + starts[i]);
      if (unchanged) anyIntactAfter = true;
      if (changedBytes && starts[i] > lastChanged) goodAfter = true;
    }
    const bool crashLeft = crashCouldLeave(file, starts[intact], v1);
    if (goodAfter || !crashLeft) require(result.status == journal::ScanStatus::damaged);
    require(result.status == journal::ScanStatus::damaged ||
            result.status == journal::ScanStatus::tornTail);
    if (result.status == journal::ScanStatus::damaged) {
      require(result.damageOffset == starts[intact]);
      require(encodedAfter(file, starts[intact], result.version) || !crashLeft);
    }
    // Version 2: unless the salt's bytes appear somewhere a frame does not start (a value that
    // happens to hold them), nothing but a whole frame as it was written can follow as a good
    // one; a torn or changed batch with no such frame after it is never damage.
    if (!v1) {
      const std::string salt = file.substr(journal::kHeaderSize - 12, 8);
      bool saltElsewhere = false;
      for (std::size_t at = file.find(salt, starts[intact] + 1); at != std::string::npos;
           at = file.find(salt, at + 1)) {
        if (!std::binary_search(starts.begin(), starts.end(), at)) saltElsewhere = true;
      }
      if (!saltElsewhere) {
        require((result.status == journal::ScanStatus::damaged) == (anyIntactAfter || !crashLeft));
      }
    }
  }
  Model model;
  for (std::size_t i = 0; i < intactEntries; ++i) {
    model.insert(entries[i].first, entries[i].second, journal::kRestoredWriter);
  }
  requireStoreMatches(store, model);
  require(live == journal::snapshotSize(store));
  if (result.status == journal::ScanStatus::whole) {
    const std::string snap = journal::snapshot(store, kBuiltSalt + 1);
    require(journal::snapshotSize(store) == snap.size());
    ledger::RecordStore again(4, ledger::HashSeed{});
    require(journal::replay(snap, again).status == journal::ScanStatus::whole);
    requireStoreMatches(again, model);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    checkAsItStands(input);
  } else {
    checkBuiltAndDamaged(Input(input), (data[0] & 2) != 0);
  }
  return 0;
}
