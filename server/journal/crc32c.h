// CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it): the checksum of each journal entry.
// Pure and table-driven (eight bytes a step); the table is built at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ledger {

// The CRC-32C of `bytes` continued from `crc` (0 for a fresh start), so that a checksum can be
// taken over several pieces: crc32c(b, crc32c(a)) == crc32c(a + b).
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

// The CRC-32C of stretches of `bytes` up to `longest` bytes long, each in a few dozen steps however
// long it is, for a search that checks many stretches which overlap (a candidate frame at each
// place the salt's bytes are): reading each would cost its length, and such a search would be
// quadratic. The register is linear in the bytes, so a stretch's checksum follows from the
// registers at its two ends, kept for a window that moves forward with the search: every byte is
// read once while the stretches asked for start in order, or no more than `longest` back. Memory:
// two tables of about `longest` words, whatever the size of `bytes`.
//
// Invariants, between calls: for every i in [base_, computed_] no more than the ring back from
// computed_, registers_[i % ring] is the register after bytes [base_, i) from 0; shifts_[n] is
// x^(8n) modulo the polynomial; bytes_ outlives this.
class Crc32cStretches {
 public:
  Crc32cStretches(std::string_view bytes, std::size_t longest);

  // crc32c(bytes.substr(from, size), crc), for a stretch that lies within the bytes.
  std::uint32_t of(std::size_t from, std::size_t size, std::uint32_t crc = 0);

  // How many bytes have been read so far, into the registers or for a short stretch: the work
  // done, which a forward search keeps within the size of `bytes` and a little more.
  std::size_t bytesRead() const { return bytesRead_; }

 private:
  std::string_view bytes_;
  std::size_t longest_;
  std::vector<std::uint32_t> registers_;
  std::vector<std::uint32_t> shifts_;
  std::size_t base_ = 0;
  std::size_t computed_ = 0;
  std::size_t bytesRead_ = 0;
};

}  // namespace ledger
