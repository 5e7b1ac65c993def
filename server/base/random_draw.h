// Values drawn from the system's random source: the hash seeds and the journal salts. Fails
// rather than fall back to a guessable value.
#pragma once

#include <cstddef>
#include <type_traits>

#include "base/error.h"

namespace ledger {

// Fills `size` bytes at `out` from getrandom, retrying short reads and interruptions.
[[nodiscard]] Result<void> drawRandomBytes(void* out, std::size_t size);

template <class T>
requires std::is_trivially_copyable_v<T>
[[nodiscard]] Result<T> drawRandom() {
  T value{};
  if (auto drawn = drawRandomBytes(&value, sizeof value); !drawn) {
    return std::unexpected(drawn.error());
  }
  return value;
}

}  // namespace ledger
