// The server's command line: "-h HOST", "-p PORT", "-m MAX_CLIENTS", "-j JOURNAL", "-a NETWORKS",
// "-b STORE_BOUND", "-r LOG_ROTATE_SIZE" and "-k LOG_KEEP", everything else ignored without a word.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ledger {

struct ServerOptions {
  std::string hostname;
  std::string port = "2001";
  std::optional<std::string> maxClients;  // the text given with the last "-m", if any
  std::string journal;       // the journal file; empty: the records are kept in memory only
  bool noArguments = false;  // only the program's name: main prints the hint lines
  // "-s FILE" and "-l DETAIL" are walked like "-j" and "-m".
  std::string metrics;                    // the metrics file; empty: none
  std::optional<std::string> logDetail;   // the text given with the last "-l", if any
  std::string allowedNetworks = "local";  // the text of the last "-a"; see allowed_networks.h
  std::optional<std::string> storeBound;  // the text given with the last "-b", if any
  std::optional<std::string> logRotate;   // the text given with the last "-r", if any
  std::optional<std::string> logKeep;     // the text given with the last "-k", if any
};

// Walks every position of `args` (the program's name first). "-h", "-p", "-m", "-j", "-s", "-l" or
// "-a" with a
// following argument takes it as its value, and the walk still goes on to that argument, so a
// value is examined as an option in its own turn: "-h -p 3000" sets the host to "-p" and the
// port to 3000. A later option overrides an earlier one.
ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname);

// The bound on the client table that "-m TEXT" asks for: decimal digits only, worth 1 to
// kMaxMaxClients. The error names the option and the value.
[[nodiscard]] Result<std::size_t> parseMaxClients(std::string_view text);

// How many former log files "-k TEXT" keeps: decimal digits only, worth 1 to kMaxLogKeep.
inline constexpr std::size_t kDefaultLogKeep = 4;
inline constexpr std::size_t kMaxLogKeep = 999;
[[nodiscard]] Result<std::size_t> parseLogKeep(std::string_view text);

}  // namespace ledger
