// Fuzzes the client's address sources: port parsing against a reference with wide arithmetic,
// and the "host:port" split of the addr option, the typed line and the config file content,
// with their exact error texts. Input: byte 0 picks the source (even: addr or typed line, odd:
// config file content), the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/white_space.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// An optional sign and one or more decimal digits, nothing else, within signed 64 bits.
std::optional<std::int64_t> referencePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

void checkSource(std::string_view text, bool fromFile) {
  const std::string_view formatError =
      fromFile ? "Invalid address format in config file" : "Invalid address format";
  const std::string_view portError = fromFile ? "Invalid port in config file" : "Invalid port";
  const auto config = fromFile ? configFromFileContent(text) : configFromAddress(text);
  const std::string_view split = fromFile ? trimWhiteSpace(text) : text;

  const auto colon = split.find(':');
  if (colon == std::string_view::npos || split.find(':', colon + 1) != std::string_view::npos) {
    require(!config && config.error().text == formatError);
    return;
  }
  const auto port = referencePort(split.substr(colon + 1));
  if (!port) {
    require(!config && config.error().text == portError);
    return;
  }
  require(config.has_value() && config->ServerAddr == split.substr(0, colon) &&
          config->Port == *port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  require(parsePort(text) == referencePort(text));
  checkSource(text, data[0] % 2 == 1);
  return 0;
}
