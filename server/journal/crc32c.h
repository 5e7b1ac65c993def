// CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it): the checksum of each journal entry.
// Pure and table-driven (eight bytes a step); the table is built at compile time.
#pragma once

#include <cstdint>
#include <string_view>

namespace ledger {

// The CRC-32C of `bytes` continued from `crc` (0 for a fresh start), so that a checksum can be
// taken over several pieces: crc32c(b, crc32c(a)) == crc32c(a + b).
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace ledger
