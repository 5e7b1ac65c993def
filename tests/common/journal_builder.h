// Journals built for the tests and the journal fuzzers: a header, then entries in frames (format
// version 2, under a salt) or one after another (version 1, as an older server wrote them), and
// where each frame and entry starts, so that a test can cut, change or zero the bytes it means.
// Encoded by the server's own journal_format, so the bytes are the server's. Header-only: the
// unit tests, the end-to-end tests and the fuzzers are separate programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/crc32c.h"
#include "journal/journal_format.h"
#include "journal/little_endian.h"

namespace test_common {

class JournalBuilder {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Format version 2 under `salt`: the header, no frame yet.
  explicit JournalBuilder(ledger::journal::Salt salt) : salt_(salt) {
    ledger::journal::appendHeader(bytes_, salt);
  }
  // Format version 1: the header, no entry yet.
  static JournalBuilder versionOne() { return JournalBuilder(); }

  // Version 2: adds an entry to the frame being filled, which closeFrame() puts in. Version 1:
  // puts the entry in, on its own.
  JournalBuilder& add(std::string_view key, std::string_view value) {
    if (versionOne_) {
      starts_.push_back(bytes_.size());
      entryStarts_.push_back(bytes_.size());
      counts_.push_back(1);
      ledger::journal::v1::appendEntry(bytes_, key, value);
      return *this;
    }
    filling_.push_back(entries_.size());
    ledger::journal::appendEntry(entries_, key, value);
    return *this;
  }

  // Puts in the frame being filled, if it holds an entry (version 1: nothing to do).
  JournalBuilder& closeFrame() {
    if (filling_.empty()) return *this;
    const std::size_t start = bytes_.size();
    starts_.push_back(start);
    counts_.push_back(filling_.size());
    for (const std::size_t at : filling_) {
      entryStarts_.push_back(start + ledger::journal::kFrameHeaderSize + at);
    }
    ledger::journal::appendFrame(bytes_, salt_, entries_, filling_.size());
    entries_.clear();
    filling_.clear();
    return *this;
  }

  // One batch's frame holding `entries` (version 1: the entries one after another).
  JournalBuilder& batch(const Pairs& entries) {
    for (const auto& [key, value] : entries) add(key, value);
    return closeFrame();
  }

  // How many entries the frame being filled holds.
  std::size_t filling() const { return filling_.size(); }

  // The header and the frames (version 1: entries) put in so far.
  const std::string& bytes() const { return bytes_; }

  // Where each frame (version 1: entry) put in starts, then where the last one ends: the i-th
  // takes the bytes from at()[i] to at()[i + 1].
  std::vector<std::size_t> at() const {
    std::vector<std::size_t> at = starts_;
    at.push_back(bytes_.size());
    return at;
  }
  // How many entries each of them holds.
  const std::vector<std::size_t>& counts() const { return counts_; }
  // Where each entry put in starts, in order.
  const std::vector<std::size_t>& entryStarts() const { return entryStarts_; }

 private:
  JournalBuilder() : versionOne_(true) { ledger::journal::v1::appendHeader(bytes_); }

  bool versionOne_ = false;
  ledger::journal::Salt salt_ = 0;
  std::string bytes_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> counts_;
  std::vector<std::size_t> entryStarts_;
  std::string entries_;               // of the frame being filled
  std::vector<std::size_t> filling_;  // where each of its entries starts within entries_
};

// A version 2 journal under `salt`, one frame per batch, as the server writes them; `at` gets
// where each frame starts, then the end.
// `size` bytes that hold no frame under any salt a test uses: a fixed run of every byte value, as
// a disk's garbage or a stray write leaves them.
inline std::string noiseBytes(std::size_t size, std::uint32_t start = 0x9e3779b9u) {
  std::string bytes(size, '\0');
  std::uint32_t x = start;
  for (char& byte : bytes) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

inline std::string framedJournalOf(ledger::journal::Salt salt,
                                   const std::vector<JournalBuilder::Pairs>& batches,
                                   std::vector<std::size_t>* at = nullptr) {
  JournalBuilder journal(salt);
  for (const auto& entries : batches) journal.batch(entries);
  if (at) *at = journal.at();
  return journal.bytes();
}

// A version 1 journal; `at` gets where each entry starts, then the end.
inline std::string v1JournalOf(const JournalBuilder::Pairs& entries,
                               std::vector<std::size_t>* at = nullptr) {
  JournalBuilder journal = JournalBuilder::versionOne();
  journal.batch(entries);
  if (at) *at = journal.at();
  return journal.bytes();
}

// A frame header claiming `length` bytes of entries and `count` entries, with the checksum right
// for `entries` as they follow, so that only what it claims is wrong.
inline std::string lyingFrame(ledger::journal::Salt salt, std::uint32_t length, std::uint32_t count,
                              std::string_view entries) {
  std::string frame;
  ledger::journal::appendU64(frame, salt);
  ledger::journal::appendU32(frame, length);
  ledger::journal::appendU32(frame, count);
  ledger::journal::appendU32(frame, ledger::crc32c(entries, ledger::crc32c(frame)));
  frame += entries;
  return frame;
}

// Crafted journals of about `size` bytes that cost a reader what their frame headers claim, each
// ending in a good frame so that they are damage at the first frame (offset kHeaderSize), not a
// torn tail. Counts: every 20 bytes a frame claiming the most entries and no bytes for them.
inline std::string lyingCountsJournal(ledger::journal::Salt salt, std::size_t size) {
  JournalBuilder after(salt);
  after.batch({{"after", "1"}});
  const std::string good = after.bytes().substr(ledger::journal::kHeaderSize);
  std::string bytes = JournalBuilder(salt).bytes();
  const std::string lie = lyingFrame(salt, 0, ledger::journal::kMaxFrameEntries, "");
  while (bytes.size() + lie.size() + good.size() <= size) bytes += lie;
  return bytes + good;
}

// Lengths: every 28 bytes a frame claiming one entry and as many bytes as follow it (up to a
// frame's most), with a wrong checksum: a search that reads each one's claimed bytes reads the
// file over and over.
inline std::string claimingLengthsJournal(ledger::journal::Salt salt, std::size_t size) {
  JournalBuilder after(salt);
  after.batch({{"after", "1"}});
  const std::string good = after.bytes().substr(ledger::journal::kHeaderSize);
  std::string bytes = JournalBuilder(salt).bytes();
  constexpr std::size_t kStep = ledger::journal::kFrameHeaderSize + 8;
  while (bytes.size() + kStep + good.size() <= size) {
    const std::size_t rest = size - bytes.size() - ledger::journal::kFrameHeaderSize;
    const auto length =
        static_cast<std::uint32_t>(std::min(rest, ledger::journal::kMaxFrameEntryBytes));
    std::string frame = lyingFrame(salt, length, 1, "");
    frame[16] = static_cast<char>(frame[16] ^ 1);  // a wrong checksum
    bytes += frame;
    bytes += std::string(kStep - frame.size(), 'x');
  }
  return bytes + good;
}

}  // namespace test_common
