// Fuzzes the journal reader. Never crashes on any bytes; never passes on an entry that was
// changed or cut; a replay gives the records a reference model gives for the entries it kept.
// Input, byte 0 even: the rest is taken as a journal file as it stands; every entry the reader
// keeps, encoded again, must give back the file's bytes up to where the reader stopped.
// Byte 0 odd: a journal is built from the rest and then damaged. Byte 1 is the number of changes
// (0-3) and byte 2 how many bytes to cut off the end; each change is 3 bytes (offset, XOR mask);
// then entries, each a byte with the key length (low 4 bits; bit 7 makes the value long), a
// byte with the value length, and the bytes themselves (keys drawn from few lengths repeat, so
// values are overwritten). The replay's count of the live records' size must be the size of a
// snapshot of the store it built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal_replay.h"
#include "protocol_model.h"

namespace {

using namespace ledger::fuzz;
namespace journal = ledger::journal;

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

void checkAsItStands(std::string_view file) {
  std::string again;
  std::vector<std::pair<std::string, std::string>> kept;
  const auto result =
      journal::scan(file, [&](const journal::Entry& e) { kept.emplace_back(e.key, e.value); });
  require(result.entries == kept.size());
  require(result.goodEnd <= file.size());
  if (result.status == journal::ScanStatus::badHeader ||
      result.status == journal::ScanStatus::unknownVersion) {
    require(kept.empty() && result.goodEnd == 0);
    return;
  }
  if (result.goodEnd > 0) journal::appendHeader(again);
  for (const auto& [key, value] : kept) journal::appendEntry(again, key, value);
  require(again == file.substr(0, result.goodEnd));
  if (result.status == journal::ScanStatus::whole) require(result.goodEnd == file.size());
  if (result.status == journal::ScanStatus::damaged) require(result.damageOffset == result.goodEnd);
}

// Damage needs a good entry after the bad one, at any offset (a value may hold the bytes of an
// entry): one whose bytes are exactly what encoding its key and value gives.
bool encodedEntryAfter(std::string_view file, std::size_t bad) {
  for (std::size_t offset = bad + 1; offset < file.size(); ++offset) {
    journal::Entry entry;
    std::size_t size = 0;
    if (journal::checkEntryAt(file, offset, entry, size) != journal::EntryCheck::good) continue;
    std::string again;
    journal::appendEntry(again, entry.key, entry.value);
    if (file.substr(offset, size) == again) return true;
  }
  return false;
}

void checkBuiltAndDamaged(Input in) {
  const std::size_t changeCount = in.byte() % 4;
  const std::size_t cut = in.byte();
  std::vector<Change> changes;
  for (std::size_t i = 0; i < changeCount; ++i) {
    const std::size_t offset = in.byte() | std::size_t{in.byte()} << 8;
    changes.push_back({offset, in.byte()});
  }
  std::string file;
  journal::appendHeader(file);
  std::vector<std::size_t> starts;  // of each entry, then the end
  std::vector<std::pair<std::string, std::string>> entries;
  while (!in.empty()) {
    const std::uint8_t keyByte = in.byte();
    const std::size_t valueLength = keyByte & 0x80 ? in.byte() * 16u : in.byte();
    const std::string key(in.take(keyByte & 0x0f));
    const std::string value(in.take(valueLength));
    starts.push_back(file.size());
    journal::appendEntry(file, key, value);
    entries.emplace_back(key, value);
  }
  starts.push_back(file.size());

  const std::size_t length = file.size() - std::min(cut, file.size());
  const std::string original = file.substr(0, length);
  file = original;
  for (const auto& c : changes) {
    if (!file.empty()) file[c.offset % file.size()] ^= static_cast<char>(c.mask);
  }
  // The first byte that differs from what was written, or the cut.
  const auto firstChanged = static_cast<std::size_t>(
      std::mismatch(file.begin(), file.end(), original.begin()).first - file.begin());
  std::size_t lastChanged = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != original[i]) lastChanged = i;
  }
  // Entries wholly before the first change are intact and must all be kept; none after it may be.
  std::size_t intact = 0;
  while (intact < entries.size() && starts[intact + 1] <= firstChanged) ++intact;

  ledger::RecordStore store(4, ledger::HashSeed{});
  std::size_t live = 0;
  const auto result = journal::replay(file, store, &live);
  checkAsItStands(file);

  if (firstChanged < journal::kHeaderSize) {
    require(result.entries == 0 && result.goodEnd == 0);
    if (file.empty())
      require(result.status == journal::ScanStatus::whole);
    else if (firstChanged == file.size())
      require(result.status == journal::ScanStatus::tornTail);
    else
      require(result.status == journal::ScanStatus::badHeader);
    return;
  }
  require(result.entries == intact);
  require(result.goodEnd == starts[intact]);
  const bool atBoundary = length == starts[intact];
  const bool changedBytes = firstChanged < file.size();
  if (!changedBytes && atBoundary) {
    require(result.status == journal::ScanStatus::whole);
  } else {
    // An intact entry after every change: good data follows, so it is damage, never a cut.
    bool goodAfter = false;
    for (std::size_t i = intact; changedBytes && i < entries.size(); ++i) {
      if (starts[i] > lastChanged && starts[i + 1] <= length) goodAfter = true;
    }
    if (goodAfter) require(result.status == journal::ScanStatus::damaged);
    require(result.status == journal::ScanStatus::damaged ||
            result.status == journal::ScanStatus::tornTail);
    if (result.status == journal::ScanStatus::damaged) {
      require(result.damageOffset == starts[intact]);
      require(encodedEntryAfter(file, starts[intact]));
    }
  }
  Model model;
  for (std::size_t i = 0; i < intact; ++i) {
    model.insert(entries[i].first, entries[i].second, journal::kRestoredWriter);
  }
  requireStoreMatches(store, model);
  require(live == journal::snapshotSize(store));
  if (result.status == journal::ScanStatus::whole) {
    require(journal::snapshotSize(store) == journal::snapshot(store).size());
    ledger::RecordStore again(4, ledger::HashSeed{});
    require(journal::replay(journal::snapshot(store), again).status == journal::ScanStatus::whole);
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
    checkBuiltAndDamaged(Input(input));
  }
  return 0;
}
