// The server's settings: the command-line walk, then each value parsed by its owner's parser.
#include "app/server_settings.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "app/command_line.h"
#include "app/memory_limit.h"
#include "app/size_option.h"
#include "app/smallest_store_bound.h"
#include "store/record_store.h"

namespace ledger {
namespace {

// -m, -l and -a: the values the request loop runs with.
Result<void> parseServing(const ServerOptions& options, ServerSettings& settings) {
  if (options.maxClients) {
    const auto parsed = parseMaxClients(*options.maxClients);
    if (!parsed) return std::unexpected(parsed.error());
    settings.maxClients = *parsed;
  }
  if (options.logDetail) {
    const auto parsed = parseLogDetail(*options.logDetail);
    if (!parsed) return std::unexpected(parsed.error());
    settings.logDetail = *parsed;
  }
  auto allowed = parseAllowedNetworks(options.allowedNetworks);
  if (!allowed) return std::unexpected(allowed.error());
  settings.allowed = std::move(*allowed);
  return {};
}

// -b, -r and -k: the bounds of the store and of log.txt.
Result<void> parseBounds(const ServerOptions& options, const SettingsDefaults& defaults,
                         ServerSettings& settings) {
  // An empty -b is the default, so that the unit can always pass the environment file's value.
  if (options.storeBound && !options.storeBound->empty()) {
    const auto parsed = parseSize(*options.storeBound, "-b");
    if (!parsed) return std::unexpected(parsed.error());
    settings.storeBound = *parsed != 0 ? *parsed : RecordStore::kNoBound;
    if (const std::uint64_t smallest = smallestStoreBound(); settings.storeBound < smallest) {
      return std::unexpected(Error{"invalid value '" + *options.storeBound +
                                   "' for -b: want at least " + storeBoundText(smallest) +
                                   ", room for the empty store and one record of the longest "
                                   "request, or 0 for none"});
    }
  } else {
    settings.storeBound = defaultStoreBound(defaults.usableMemory());
    // Only a memory limit smaller than the process itself gets here; no bound may be made up.
    if (const std::uint64_t smallest = smallestStoreBound(); settings.storeBound < smallest) {
      return std::unexpected(Error{
          "no default for -b: three quarters of the usable memory is " +
          std::to_string(settings.storeBound) + " bytes, below the " + storeBoundText(smallest) +
          " the empty store and one record of the longest request need; give -b a bound, "
          "or 0 for none"});
    }
  }
  if (options.logRotate) {
    const auto parsed = parseSize(*options.logRotate, "-r");
    if (!parsed) return std::unexpected(parsed.error());
    settings.logRotation.size = *parsed;
  }
  settings.logRotation.keep = kDefaultLogKeep;
  if (options.logKeep) {
    const auto parsed = parseLogKeep(*options.logKeep);
    if (!parsed) return std::unexpected(parsed.error());
    settings.logRotation.keep = *parsed;
  }
  return {};
}

// -t: a whole number of worker threads, or "auto" for one per CPU the process may run on, which
// a machine of more CPUs than kMaxThreads caps rather than refuses.
Result<std::size_t> parseThreads(std::string_view text, const SettingsDefaults& defaults) {
  if (text == "auto") return std::clamp<std::size_t>(defaults.cpuCount(), 1, kMaxThreads);
  if (const auto value = parseWholeNumber(text, 1, kMaxThreads)) return *value;
  return std::unexpected(Error{"invalid value '" + std::string(text) +
                               "' for -t: want a whole number of threads from 1 to " +
                               std::to_string(kMaxThreads) + ", or auto"});
}

}  // namespace

Result<ServerSettings> parseServerSettings(std::span<const char* const> args,
                                           const SettingsDefaults& defaults) {
  ServerOptions options = parseCommandLine(args, defaults.hostname);
  ServerSettings settings;
  if (auto serving = parseServing(options, settings); !serving) {
    return std::unexpected(serving.error());
  }
  if (auto bounds = parseBounds(options, defaults, settings); !bounds) {
    return std::unexpected(bounds.error());
  }
  if (options.threads) {
    const auto threads = parseThreads(*options.threads, defaults);
    if (!threads) return std::unexpected(threads.error());
    settings.threads = *threads;
  }
  settings.hostname = std::move(options.hostname);
  settings.port = std::move(options.port);
  settings.journal = std::move(options.journal);
  settings.metrics = std::move(options.metrics);
  settings.noArguments = options.noArguments;
  return settings;
}

}  // namespace ledger
