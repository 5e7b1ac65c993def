// The fixed hash seed of the server's unit tests and fuzzers, so that every run places keys in
// the same slots and a failure replays.
#pragma once

#include "base/keyed_hash.h"

namespace ledger {

inline constexpr HashSeed kTestSeed{0x0123456789abcdefULL, 0x5eed5eed5eed5eedULL};

}  // namespace ledger
