// The smallest -b: an empty store of the server's asked what the longest insertion would take.
#include "app/smallest_store_bound.h"

#include <string>
#include <string_view>

#include "base/keyed_hash.h"
#include "base/request_limits.h"
#include "store/record_store.h"

namespace ledger {

std::uint64_t smallestStoreBound() {
  // Built as runServer builds it; the seed places no key that matters here.
  const RecordStore empty(HashSeed{});
  // The longest insertion: a one-byte key, "=", and the rest of the longest datagram its value.
  const std::string value(kMaxDatagram - 2, 'v');
  return empty.boundToTake("k", value);
}

std::string storeBoundText(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string((bytes + 1023) / 1024) + "K)";
}

}  // namespace ledger
