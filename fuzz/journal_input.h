// What the two journal fuzz targets (journal_fuzzer, journal_salvage_fuzzer) make of an input, in
// one place so that a seed means the same journal to both: a reader of its bytes, and a journal
// built from them and then damaged, with where each frame (version 1: entry) was written.
// Built input, after the targets' byte 0: byte 1 is the number of changes (modulo 4) and byte 2
// how many bytes to cut off the end; each change is 3 bytes (offset, low byte first; XOR mask; a
// mask of 0 zeroes 64 bytes there, a piece lost in a power cut); then entries, each a byte with
// the key length (low 4 bits; bit 7 makes the value long; bit 6 ends the batch after it), a byte
// with the value length (times 16 when long), and the bytes themselves (keys drawn from few
// lengths repeat, so values are overwritten). Version 2 puts each batch in a frame, and a batch
// ends at kMaxBatchEntries entries as the server's do. An entry whose record no insertion could
// make (base/insertable_record.h) is left out, as no server writes one: such records are the
// as-it-stands inputs' to bring.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/journal_builder.h"
#include "journal/journal_format.h"

namespace ledger::fuzz {

// Fixed, so a failure replays; inputs may come to hold it in a value, which the checks allow for.
inline constexpr journal::Salt kBuiltSalt = 0x9e3779b97f4a7c15ULL;

// The input's bytes, taken from the front; past the end, zeros and nothing.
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

// A journal as built from an input, and as damaged.
struct DamagedJournal {
  std::string written;  // as built, less the bytes cut off the end
  std::string file;     // `written` with the changes made
  // Where each frame (version 1: entry) starts, then where the last one ends, as built (so the
  // last ones may lie past the cut).
  std::vector<std::size_t> starts;
  std::vector<std::size_t> unitEntries;        // how many entries each holds
  test_common::JournalBuilder::Pairs entries;  // every entry written, in order
};

inline DamagedJournal damagedJournal(Input in, bool versionOne) {
  const std::size_t changeCount = in.byte() % 4;
  const std::size_t cut = in.byte();
  std::vector<std::pair<std::size_t, std::uint8_t>> changes;
  for (std::size_t i = 0; i < changeCount; ++i) {
    const std::size_t offset = in.byte() | std::size_t{in.byte()} << 8;
    changes.emplace_back(offset, in.byte());
  }
  test_common::JournalBuilder built = versionOne ? test_common::JournalBuilder::versionOne()
                                                 : test_common::JournalBuilder(kBuiltSalt);
  DamagedJournal journal;
  while (!in.empty()) {
    const std::uint8_t keyByte = in.byte();
    const std::size_t valueLength = keyByte & 0x80 ? in.byte() * 16u : in.byte();
    const std::string key(in.take(keyByte & 0x0f));
    const std::string value(in.take(valueLength));
    if (!insertableRecord(key, value)) continue;
    journal.entries.emplace_back(key, value);
    built.add(key, value);
    if (built.filling() == journal::kMaxBatchEntries || (keyByte & 0x40) != 0) built.closeFrame();
  }
  built.closeFrame();
  journal.starts = built.at();
  journal.unitEntries = built.counts();
  const std::string& bytes = built.bytes();
  journal.written = bytes.substr(0, bytes.size() - std::min(cut, bytes.size()));
  journal.file = journal.written;
  std::string& file = journal.file;
  for (const auto& [offset, mask] : changes) {
    if (file.empty()) break;
    const std::size_t at = offset % file.size();
    if (mask != 0) {
      file[at] = static_cast<char>(file[at] ^ mask);
    } else {
      const std::size_t n = std::min<std::size_t>(64, file.size() - at);
      file.replace(at, n, n, '\0');
    }
  }
  return journal;
}

}  // namespace ledger::fuzz
