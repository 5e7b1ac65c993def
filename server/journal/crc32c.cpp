// CRC-32C by slicing-by-8: eight table lookups per eight input bytes; and the checksums of
// stretches told from the registers at their ends.
#include "journal/crc32c.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ledger {
namespace {

constexpr std::uint32_t kPolynomial = 0x82f63b78;  // 0x1EDC6F41, reflected

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}

constexpr Tables kTables = makeTables();

std::uint32_t byteAt(const unsigned char* p, std::size_t i) { return p[i]; }

// The register after one more byte.
std::uint32_t step(std::uint32_t crc, unsigned char byte) {
  return (crc >> 8) ^ kTables[0][(crc ^ byte) & 0xff];
}

// a * b modulo the polynomial, both reflected (bit 31 is the coefficient of x^0).
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int bit = 0; bit < 32; ++bit) {
    product ^= (0u - (a >> 31)) & b;
    a <<= 1;
    b = (b >> 1) ^ ((0u - (b & 1)) & kPolynomial);
  }
  return product;
}

// Stretches this short are read: as cheap as the two registers and the shift.
constexpr std::size_t kReadUpTo = 64;

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  crc = ~crc;
  while (n >= 8) {
    const std::uint32_t low =
        crc ^ (byteAt(p, 0) | byteAt(p, 1) << 8 | byteAt(p, 2) << 16 | byteAt(p, 3) << 24);
    crc = kTables[7][low & 0xff] ^ kTables[6][(low >> 8) & 0xff] ^ kTables[5][(low >> 16) & 0xff] ^
          kTables[4][low >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

Crc32cStretches::Crc32cStretches(std::string_view bytes, std::size_t longest)
    : bytes_(bytes),
      longest_(std::min(longest, bytes.size())),
      registers_(2 * longest_ + 2),
      shifts_(longest_ + 1) {
  std::uint32_t shift = 0x80000000u;  // x^0
  for (std::uint32_t& power : shifts_) {
    power = shift;
    shift = step(shift, 0);  // times x^8
  }
}

// Over GF(2) the register after bytes X from r is r * x^(8|X|) + reg(0, X). With R(i) the
// register after [base, i) from 0, the stretch [from, end) took R(from) to R(end), so
// reg(0, stretch) = R(end) + R(from) * x^(8 size), and reg(r, stretch) adds r * x^(8 size).
std::uint32_t Crc32cStretches::of(std::size_t from, std::size_t size, std::uint32_t crc) {
  if (size <= kReadUpTo || size > longest_) {
    bytesRead_ += size;
    return crc32c(bytes_.substr(from, size), crc);
  }
  const std::size_t ring = registers_.size();
  // A stretch before the window, or past its end, starts a new one: the bytes between are never
  // read.
  if (from < base_ || from > computed_ || from + ring <= computed_) {
    base_ = computed_ = from;
    registers_[from % ring] = 0;
  }
  const std::size_t end = from + size;
  if (computed_ < end) bytesRead_ += end - computed_;
  while (computed_ < end) {
    const std::uint32_t next =
        step(registers_[computed_ % ring], static_cast<unsigned char>(bytes_[computed_]));
    registers_[++computed_ % ring] = next;
  }
  return ~(multiply(shifts_[size], ~crc ^ registers_[from % ring]) ^ registers_[end % ring]);
}

}  // namespace ledger
