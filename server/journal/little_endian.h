// Little-endian integers in a string of bytes: the order of every number in a journal, whatever
// the machine's. One home for the encoding, so that the writer, the reader and the rough count of
// a journal's entries read the same bytes alike.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ledger::journal {

// A value in the machine's order to little-endian, and back: the same swap both ways.
template <std::unsigned_integral T>
T toLittleEndian(T value) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}

// Appends `value` in sizeof(T) bytes, the lowest first.
template <std::unsigned_integral T>
void appendLittleEndian(std::string& out, T value) {
  value = toLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Writes `value` over the sizeof(T) bytes of `out` from `at`, which the caller keeps in range.
template <std::unsigned_integral T>
void putLittleEndian(std::string& out, std::size_t at, T value) {
  value = toLittleEndian(value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// The value in the sizeof(T) bytes of `bytes` from `at`, which the caller keeps in range.
template <std::unsigned_integral T>
T littleEndianAt(std::string_view bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return toLittleEndian(value);
}

inline void appendU16(std::string& out, std::uint16_t v) { appendLittleEndian(out, v); }
inline void appendU32(std::string& out, std::uint32_t v) { appendLittleEndian(out, v); }
inline void appendU64(std::string& out, std::uint64_t v) { appendLittleEndian(out, v); }

inline std::uint16_t u16At(std::string_view bytes, std::size_t at) {
  return littleEndianAt<std::uint16_t>(bytes, at);
}
inline std::uint32_t u32At(std::string_view bytes, std::size_t at) {
  return littleEndianAt<std::uint32_t>(bytes, at);
}
inline std::uint64_t u64At(std::string_view bytes, std::size_t at) {
  return littleEndianAt<std::uint64_t>(bytes, at);
}

}  // namespace ledger::journal
