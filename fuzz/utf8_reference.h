// Strict UTF-8 decoding for the client fuzzers' references: a text becomes a sequence of units,
// each a valid code point or one byte that starts no valid sequence. Header-only; fuzz targets
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tes_lg_cl::fuzz {

struct Unit {
  std::size_t offset;
  std::size_t size;
  char32_t codePoint;  // valid only when `valid`
  bool valid;
};

inline std::vector<Unit> decodeUtf8(std::string_view text) {
  std::vector<Unit> units;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i, unsigned char low = 0x80,
                                unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = byte(i);
    std::size_t size = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      size = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && continuation(i + 1)) {
      size = 2;
      cp = (b & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
    } else if (b >= 0xE0 && b <= 0xEF &&
               continuation(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) &&
               continuation(i + 2)) {
      size = 3;
      cp = (b & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
    } else if (b >= 0xF0 && b <= 0xF4 &&
               continuation(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) &&
               continuation(i + 2) && continuation(i + 3)) {
      size = 4;
      cp = (b & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 | (byte(i + 2) & 0x3Fu) << 6 |
           (byte(i + 3) & 0x3Fu);
    }
    if (size == 0) {
      units.push_back({i, 1, 0, false});
      ++i;
    } else {
      units.push_back({i, size, cp, true});
      i += size;
    }
  }
  return units;
}

}  // namespace tes_lg_cl::fuzz
