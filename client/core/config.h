// Which server to talk to: from the config file, else the addr option, else a line typed at the
// prompt. Each source is one "host:port" text; host and port are checked only for their form
// here, the port range and the host are left to address resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/console.h"
#include "core/error.h"
#include "core/options.h"

struct Config {
  std::string ServerAddr;  // host text as given: empty, an IPv4 literal or a host name
  std::int64_t Port;       // as parsed; may lie outside 0..65535
};

// An optional sign and one or more decimal digits, within signed 64 bits; nothing else.
[[nodiscard]] std::optional<std::int64_t> parsePort(std::string_view text);

// The content of a config file, trimmed of white space at both ends. Error texts are the
// fatal texts of the config file.
[[nodiscard]] Result<Config> configFromFileContent(std::string_view content);

// The addr option's value or the line typed at the prompt, untrimmed.
[[nodiscard]] Result<Config> configFromAddress(std::string_view text);

// From the config file when `options` name one (addr is then not looked at), else from addr.
[[nodiscard]] Result<Config> configFromOptions(const Options& options);

// The whole choice: the config file wins over addr (addr is then not looked at); with neither,
// asks for the address on `console`. The error text is the text of the fatal report.
[[nodiscard]] Result<Config> chooseConfig(const Options& options, Console& console);
