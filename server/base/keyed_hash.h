// The keyed hash of the server's tables: a secret seed drawn from the system's random source at
// start, and a hash of byte strings under it, so that a sender cannot choose keys or addresses
// that pile into one place of a table. Tests and fuzzers pass fixed seeds instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/error.h"

namespace ledger {

struct HashSeed {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  bool operator==(const HashSeed&) const = default;
};

// 16 bytes from getrandom: the only way the server gets a seed. Fails rather than fall back to
// a guessable one.
[[nodiscard]] Result<HashSeed> drawHashSeed();

// SipHash-1-3 of `bytes` under `seed`: the hash of strings longer than 16 bytes.
std::uint64_t sipHash13(const HashSeed& seed, std::string_view bytes);

// A 64-bit hash of `bytes` under `seed`. Strings of up to 16 bytes, nearly every key, take two
// keyed 128-bit multiplications inline (the key read as two overlapping words); longer ones
// SipHash-1-3.
inline std::uint64_t keyedHash(const HashSeed& seed, std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n > 16) return sipHash13(seed, bytes);
  const char* p = bytes.data();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    a = lo;
    b = hi;
  } else if (n > 0) {
    a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  // The first product mixes the two words under both halves of the seed; the second mixes its
  // halves again under the seed, so that no word value the sender can choose without the seed
  // empties a product.
  const unsigned __int128 first =
      static_cast<unsigned __int128>(a ^ seed.k0 ^ 0x2d358dccaa6c78a5ULL) * (b ^ seed.k1 ^ n);
  const unsigned __int128 second =
      static_cast<unsigned __int128>(static_cast<std::uint64_t>(first) ^ seed.k1 ^
                                     0x8bb84b93962eacc9ULL) *
      (static_cast<std::uint64_t>(first >> 64) ^ seed.k0 ^ 0x4b33a62ed433d4a3ULL);
  return static_cast<std::uint64_t>(second) ^ static_cast<std::uint64_t>(second >> 64);
}

}  // namespace ledger
