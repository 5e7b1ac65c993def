// Fuzzes the journal reader. Never crashes on any bytes; never passes on a frame (or a version 1
// entry) that was changed or cut; a torn batch is never taken for damage unless a good frame
// follows it; a replay gives the records a reference model gives for the entries it kept.
// Input, byte 0 even: the rest is taken as a journal file as it stands; every entry the reader
// keeps, encoded again in its frames, must give back the file's bytes up to where it stopped.
// Byte 0 odd: a journal is built from the rest and then damaged, in format version 2 (bit 1
// clear) or 1 (bit 1 set). Byte 1 is the number of changes (0-3) and byte 2 how many bytes to cut
// off the end; each change is 3 bytes (offset, XOR mask; a mask of 0 zeroes 64 bytes there, a
// piece lost in a power cut); then entries, each a byte with the key length (low 4 bits; bit 7
// makes the value long; bit 6 ends the batch after it), a byte with the value length, and the
// bytes themselves (keys drawn from few lengths repeat, so values are overwritten). The replay's
// count of the live records' size must be the size of a snapshot of the store it built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_replay.h"
#include "protocol_model.h"

namespace {

using namespace ledger::fuzz;
namespace journal = ledger::journal;

// Fixed, so a failure replays; inputs may come to hold it in a value, which the checks allow for.
constexpr journal::Salt kSalt = 0x9e3779b97f4a7c15ULL;

struct Change {
  std::size_t offset;
  std::uint8_t mask;
};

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

using Pairs = std::vector<std::pair<std::string, std::string>>;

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
      if (!journal::checkFrameAt(file, offset, kSalt, frame)) continue;
      size = frame.size;
      std::string entries;
      journal::forEachEntry(frame.entries, [&](std::string_view k, std::string_view v) {
        journal::appendEntry(entries, k, v);
      });
      journal::appendFrame(again, kSalt, entries, frame.count);
    }
    if (file.substr(offset, size) == again) return true;
  }
  return false;
}

void checkBuiltAndDamaged(Input in, bool v1) {
  const std::size_t changeCount = in.byte() % 4;
  const std::size_t cut = in.byte();
  std::vector<Change> changes;
  for (std::size_t i = 0; i < changeCount; ++i) {
    const std::size_t offset = in.byte() | std::size_t{in.byte()} << 8;
    changes.push_back({offset, in.byte()});
  }
  std::string file;
  const std::size_t headerSize = v1 ? journal::v1::kHeaderSize : journal::kHeaderSize;
  if (v1) {
    journal::v1::appendHeader(file);
  } else {
    journal::appendHeader(file, kSalt);
  }
  std::vector<std::size_t> starts;  // of each unit (a frame; version 1: an entry), then the end
  std::vector<std::size_t> unitEntries;  // how many entries each holds
  Pairs entries;
  std::string batch;
  std::size_t inBatch = 0;
  const auto endBatch = [&] {
    if (inBatch == 0) return;
    starts.push_back(file.size());
    journal::appendFrame(file, kSalt, batch, inBatch);
    unitEntries.push_back(inBatch);
    batch.clear();
    inBatch = 0;
  };
  while (!in.empty()) {
    const std::uint8_t keyByte = in.byte();
    const std::size_t valueLength = keyByte & 0x80 ? in.byte() * 16u : in.byte();
    const std::string key(in.take(keyByte & 0x0f));
    const std::string value(in.take(valueLength));
    entries.emplace_back(key, value);
    if (v1) {
      starts.push_back(file.size());
      journal::v1::appendEntry(file, key, value);
      unitEntries.push_back(1);
      continue;
    }
    journal::appendEntry(batch, key, value);
    if (++inBatch == journal::kMaxBatchEntries || keyByte & 0x40) endBatch();
  }
  endBatch();
  starts.push_back(file.size());

  const std::size_t length = file.size() - std::min(cut, file.size());
  const std::string original = file.substr(0, length);
  file = original;
  for (const auto& c : changes) {
    if (file.empty()) break;
    const std::size_t at = c.offset % file.size();
    if (c.mask != 0) {
      file[at] ^= static_cast<char>(c.mask);
    } else {
      const std::size_t n = std::min<std::size_t>(64, file.size() - at);
      file.replace(at, n, n, '\0');
    }
  }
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
    if (goodAfter) require(result.status == journal::ScanStatus::damaged);
    require(result.status == journal::ScanStatus::damaged ||
            result.status == journal::ScanStatus::tornTail);
    if (result.status == journal::ScanStatus::damaged) {
      require(result.damageOffset == starts[intact]);
      require(encodedAfter(file, starts[intact], result.version));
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
        require((result.status == journal::ScanStatus::damaged) == anyIntactAfter);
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
    const std::string snap = journal::snapshot(store, kSalt + 1);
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
