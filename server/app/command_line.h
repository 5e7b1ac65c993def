// The server's command line: "-h HOST", "-p PORT", "-m MAX_CLIENTS", "-j JOURNAL", "-s METRICS",
// "-l DETAIL", "-a NETWORKS", "-b STORE_BOUND", "-r LOG_ROTATE_SIZE", "-k LOG_KEEP" and
// "-t THREADS"; "--help" and "--version", which main answers instead of starting; everything else
// ignored, each with a warning that main prints before it goes on.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  std::optional<std::string> threads;     // the text given with the last "-t", if any
};

// Walks every position of `args` (the program's name first). Each option above with a following
// argument takes it as its value, and the walk still goes on to that argument, so a value is
// examined as an option in its own turn: "-h -p 3000" sets the host to "-p" and the port to 3000.
// A later option overrides an earlier one.
ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname);

// What "--help" prints: every option, its value and its default.
extern const std::string_view kUsageText;

// A question the command line asks instead of a server: "--help" or "-help" (the usage),
// "--version" or "-version" (the version text).
enum class InfoRequest { usage, version };

// The first of those four after the program's name, wherever it stands (also where it is
// another option's value: the walk examines every position as an option), or nullopt. When there
// is one, main answers it and nothing else is looked at.
std::optional<InfoRequest> findInfoRequest(std::span<const char* const> args);

// An argument the walk leaves unused: an unknown one ("-J", "--journal", "FILE"), or a known
// option as the last argument, with no value after it.
struct IgnoredArgument {
  std::string text;
  bool lacksValue = false;  // a known option, last
};

// Every ignored argument after the program's name, in order, each one exactly once: "-J FILE" is
// two ignored arguments, as nothing takes either.
std::vector<IgnoredArgument> findIgnoredArguments(std::span<const char* const> args);

// The warning line (without LF) for an ignored argument, its control bytes escaped as in the
// log: "Ignoring unknown argument '-J'", "Ignoring option '-j' with no value after it".
std::string ignoredWarning(const IgnoredArgument& ignored);

// A whole number in decimal digits only (no sign, space or other letter), worth `least` to `most`;
// nullopt for anything else, however long. The one parsing of -m, -k and -t.
[[nodiscard]] std::optional<std::size_t> parseWholeNumber(std::string_view text, std::size_t least,
                                                          std::size_t most);

// The bound on the client table that "-m TEXT" asks for: decimal digits only, worth 1 to
// kMaxMaxClients. The error names the option and the value.
[[nodiscard]] Result<std::size_t> parseMaxClients(std::string_view text);

// How many former log files "-k TEXT" keeps: decimal digits only, worth 1 to kMaxLogKeep.
inline constexpr std::size_t kDefaultLogKeep = 4;
inline constexpr std::size_t kMaxLogKeep = 999;
[[nodiscard]] Result<std::size_t> parseLogKeep(std::string_view text);

}  // namespace ledger
