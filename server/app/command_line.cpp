// Server command-line walk, the questions it may ask instead of a server and the arguments it
// leaves unused.
#include "app/command_line.h"

#include "log/log_escape.h"
#include "serve/client_registry.h"

namespace ledger {
namespace {

// Gives `value` to `option` when it is one of the options that take a value; false for any other
// argument. The one list of the server's options: the walk and the warnings both ask it.
bool assignOption(ServerOptions& options, std::string_view option, const char* value) {
  if (option == "-h") {
    options.hostname = value;
  } else if (option == "-p") {
    options.port = value;
  } else if (option == "-m") {
    options.maxClients = value;
  } else if (option == "-j") {
    options.journal = value;
  } else if (option == "-s") {
    options.metrics = value;
  } else if (option == "-l") {
    options.logDetail = value;
  } else if (option == "-a") {
    options.allowedNetworks = value;
  } else if (option == "-b") {
    options.storeBound = value;
  } else if (option == "-r") {
    options.logRotate = value;
  } else if (option == "-k") {
    options.logKeep = value;
  } else if (option == "-t") {
    options.threads = value;
  } else {
    // Any other argument, including "--help" or a value sitting in an option's place, is left
    // untouched. The false return is how isValueOption tells the unknown ones apart.
    return false;
  }
  return true;
}

// Asks assignOption with a throwaway ServerOptions and an empty value, so the list of options
// lives only in assignOption. An option added there is known to the walk and to the warnings
// alike.
bool isValueOption(std::string_view arg) {
  ServerOptions scratch;
  return assignOption(scratch, arg, "");
}

}  // namespace

ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname) {
  ServerOptions options;
  options.hostname = std::move(defaultHostname);
  // True for an empty span too, not only for the program's name alone.
  options.noArguments = args.size() <= 1;
  // Starts at 0 and stops one short of the end: every position that has a following argument is
  // tried, values included. For "prog -h -p 3000", i=1 sets hostname to "-p" and i=2 sets port to
  // "3000". An option in last place gets nothing and is left for findIgnoredArguments.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    assignOption(options, args[i], args[i + 1]);
  }
  return options;
}

const std::string_view kUsageText =
    "usage: tessaline_ledger [-h HOST] [-p PORT] [-m CLIENTS] [-j JOURNAL]\n"
    "                        [-s METRICS] [-l all|events] [-a NETWORKS]\n"
    "                        [-b BOUND] [-r SIZE] [-k COUNT] [-t THREADS]\n"
    "       tessaline_ledger --help | --version\n"
    "Serves a key-value store over UDP; logs to the console and to log.txt.\n"
    "  -h HOST      listen on HOST, an address or a host name; empty: all\n"
    "               (default: a private IPv4 address here, else 127.0.0.1)\n"
    "  -p PORT      listen on PORT, a number or a UDP service name; empty:\n"
    "               one the system picks (default: 2001)\n"
    "  -m CLIENTS   know at most CLIENTS clients, 1 to 1000000 (default: 4096)\n"
    "  -j JOURNAL   keep the records in the file JOURNAL across restarts\n"
    "               (default: none, in memory only)\n"
    "  -s METRICS   write the metrics to the file METRICS every second\n"
    "               (default: none)\n"
    "  -l DETAIL    all: log every line (default); events: leave out the\n"
    "               lines of each request\n"
    "  -a NETWORKS  serve only these senders: CIDR prefixes, local or any,\n"
    "               comma-separated (default: local)\n"
    "  -b BOUND     bound the store's memory to BOUND bytes, 0 for none\n"
    "               (default: three quarters of the memory the process may use)\n"
    "  -r SIZE      rotate log.txt before it would pass SIZE bytes, 0 for never\n"
    "               (default: 0)\n"
    "  -k COUNT     with -r, keep COUNT former log files, 1 to 999 (default: 4)\n"
    "  -t THREADS   serve with THREADS worker threads, 1 to 1024, or auto: one\n"
    "               for each CPU the process may run on (default: 1)\n"
    "Sizes are bytes, with K, M, G or T for powers of 1024. Each option takes\n"
    "the argument after it as its value; a later one overrides an earlier one.\n"
    "Any other argument is ignored, with a warning on standard error.\n"
    "See tessaline_ledger(1).\n";

std::optional<InfoRequest> findInfoRequest(std::span<const char* const> args) {
  // Starts after the name and returns the first match, so "--version --help" gives version.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-help") return InfoRequest::usage;
    if (arg == "--version" || arg == "-version") return InfoRequest::version;
  }
  return std::nullopt;
}

std::vector<IgnoredArgument> findIgnoredArguments(std::span<const char* const> args) {
  std::vector<IgnoredArgument> ignored;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Mirrors the walk, which lets every value option take the next argument. For "prog -h -p",
    // "-p" is taken as the host and is not reported, although it is last.
    if (isValueOption(args[i - 1])) continue;  // taken as that option's value
    const std::string_view arg = args[i];
    const bool last = i + 1 == args.size();
    // A value option that is not last takes the next argument, so it is used. Only in last place
    // does it have nothing to take.
    if (isValueOption(arg)) {
      if (last) ignored.push_back({std::string(arg), true});
      continue;
    }
    // "prog -J FILE" lands here twice: "-J" is unknown, and "FILE" follows no value option.
    ignored.push_back({std::string(arg), false});
  }
  return ignored;
}

std::string ignoredWarning(const IgnoredArgument& ignored) {
  std::string line = ignored.lacksValue ? "Ignoring option '" : "Ignoring unknown argument '";
  // Escaped as log lines are, so no control byte of the argument reaches standard error.
  appendEscaped(line, ignored.text);
  line += '\'';
  if (ignored.lacksValue) line += " with no value after it";
  return line;
}

std::optional<std::size_t> parseWholeNumber(std::string_view text, std::size_t least,
                                            std::size_t most) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Past `most` before the multiplication could wrap, however many digits follow.
    if (digit > most || value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Checked only at the end: "0" is refused for least 1, while leading zeros pass, so "007" gives
  // 7.
  if (value < least) return std::nullopt;
  return value;
}

Result<std::size_t> parseMaxClients(std::string_view text) {
  if (const auto value = parseWholeNumber(text, 1, kMaxMaxClients)) return *value;
  return std::unexpected(Error{"invalid value '" + std::string(text) +
                               "' for -m: want a whole number of clients from 1 to 1000000"});
}

Result<std::size_t> parseLogKeep(std::string_view text) {
  if (const auto value = parseWholeNumber(text, 1, kMaxLogKeep)) return *value;
  return std::unexpected(Error{"invalid value '" + std::string(text) +
                               "' for -k: want a whole number of old log files from 1 to 999"});
}

}  // namespace ledger
