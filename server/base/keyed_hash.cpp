// The seed's random source and SipHash-1-3 (one compression round per 8-byte block, three to
// finish), the keyed hash of long strings.
#include "base/keyed_hash.h"

#include <bit>

#include "base/random_draw.h"

namespace ledger {

Result<HashSeed> drawHashSeed() { return drawRandom<HashSeed>(); }

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t block) {
    v3 ^= block;
    round();
    v0 ^= block;
  }
};

}  // namespace

std::uint64_t sipHash13(const HashSeed& seed, std::string_view bytes) {
  SipState s{seed.k0 ^ 0x736f6d6570736575ULL, seed.k1 ^ 0x646f72616e646f6dULL,
             seed.k0 ^ 0x6c7967656e657261ULL, seed.k1 ^ 0x7465646279746573ULL};
  const std::size_t n = bytes.size();
  const char* p = bytes.data();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t block;
    std::memcpy(&block, p + i, 8);  // little-endian, as every machine we build for
    s.absorb(block);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = whole; i < n; ++i) {
    last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * (i - whole));
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ledger
