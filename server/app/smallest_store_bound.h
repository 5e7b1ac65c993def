// The smallest bound -b takes: what the server's store, empty, needs to take one insertion of
// the longest request a datagram can carry. A bound below it would start a server that refuses
// every insertion, so the settings refuse it instead. Derived from the store's own accounting at
// each call, so it follows the store when its reservation or its counting changes.
#pragma once

#include <cstdint>
#include <string>

namespace ledger {

// heldBytes() at the peak of that insertion into the store the server starts with: its reserved
// table and list, and the block of the record.
[[nodiscard]] std::uint64_t smallestStoreBound();

// `bytes` as -b takes it, in bytes and in whole KiB rounded up: "725008 bytes (709K)".
[[nodiscard]] std::string storeBoundText(std::uint64_t bytes);

}  // namespace ledger
