// Config choice: splitting "host:port", port parsing and the three sources in their order.
#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <charconv>

#include "core/console_output.h"
#include "core/unique_fd.h"
#include "core/white_space.h"

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Exactly two parts when split at every colon, that is exactly one colon.
std::optional<HostPort> splitHostPort(std::string_view text) {
  // Finds the first colon, then checks that no second one follows. For example, "a:b:c" gives
  // nullopt, ":80" gives an empty host and port "80", and "h:" gives an empty port, which
  // parsePort later rejects.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

// The format is checked before the port, so "a:b:c" reports formatError whatever its port. The
// caller supplies both texts so that config-file and address sources report differently.
Result<Config> configFrom(std::string_view text, std::string_view formatError,
                          std::string_view portError) {
  const auto parts = splitHostPort(text);
  if (!parts) return std::unexpected(Error{std::string(formatError)});
  const auto port = parsePort(parts->port);
  if (!port) return std::unexpected(Error{std::string(portError)});
  return Config{std::string(parts->host), *port};
}

// Reads 4096-byte chunks until read returns 0, and retries on EINTR. Any other read failure
// becomes a "read" error for the path.
Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(sysError("open", path, errno));
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("read", path, errno));
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Takes off at most one leading sign. Then "+80" gives 80, "-5" gives -5, and "80x" or "80 " fails
// the end check.
std::optional<std::int64_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Rejects an empty text, a lone sign such as "-", and a doubled sign such as "+-1" or "--1".
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Parsed with its sign so that the most negative 64-bit value still fits.
  std::string digits = negative ? "-" : "";
  digits += text;
  std::int64_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars reports overflow through ec. The end comparison rejects any trailing characters.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

Result<Config> configFromFileContent(std::string_view content) {
  return configFrom(trimWhiteSpace(content), "Invalid address format in config file",
                    "Invalid port in config file");
}

Result<Config> configFromAddress(std::string_view text) {
  return configFrom(text, "Invalid address format", "Invalid port");
}

Result<Config> configFromOptions(const Options& options) {
  if (options.config.empty()) return configFromAddress(options.addr);
  auto content = readWholeFile(options.config);
  if (!content) return std::unexpected(Error{"Error reading config file:" + content.error().text});
  return configFromFileContent(*content);
}

Result<Config> chooseConfig(const Options& options, Console& console) {
  // When either a config file or addr is given, no prompt appears. If askLine gives nullopt, the
  // result is "Error reading input".
  if (!options.config.empty() || !options.addr.empty()) return configFromOptions(options);
  const auto line = console.askLine("Enter server address (format ip:port): ");
  if (!line) return std::unexpected(Error{"Error reading input"});
  return configFromAddress(*line);
}
