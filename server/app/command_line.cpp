// Server command-line walk.
#include "app/command_line.h"

#include "serve/client_registry.h"

namespace ledger {

ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname) {
  ServerOptions options;
  options.hostname = std::move(defaultHostname);
  options.noArguments = args.size() <= 1;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h") options.hostname = args[i + 1];
    if (arg == "-p") options.port = args[i + 1];
    if (arg == "-m") options.maxClients = args[i + 1];
    if (arg == "-j") options.journal = args[i + 1];
    if (arg == "-s") options.metrics = args[i + 1];
    if (arg == "-l") options.logDetail = args[i + 1];
    if (arg == "-a") options.allowedNetworks = args[i + 1];
    if (arg == "-b") options.storeBound = args[i + 1];
    if (arg == "-r") options.logRotate = args[i + 1];
    if (arg == "-k") options.logKeep = args[i + 1];
  }
  return options;
}

Result<std::size_t> parseMaxClients(std::string_view text) {
  std::size_t value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMaxMaxClients) {
      valid = false;
      break;
    }
  }
  if (!valid || value == 0) {
    return std::unexpected(Error{"invalid value '" + std::string(text) +
                                 "' for -m: want a whole number of clients from 1 to 1000000"});
  }
  return value;
}

Result<std::size_t> parseLogKeep(std::string_view text) {
  std::size_t value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9' || value > kMaxLogKeep) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!valid || value == 0 || value > kMaxLogKeep) {
    return std::unexpected(Error{"invalid value '" + std::string(text) +
                                 "' for -k: want a whole number of old log files from 1 to 999"});
  }
  return value;
}

}  // namespace ledger
