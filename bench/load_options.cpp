// Parsing of ledger_load's options: every value is checked, nothing throws.
#include "load_options.h"

#include <charconv>
#include <string_view>

namespace bench {
namespace {

// Accepts a number only when from_chars reads the whole text without error: "12x" fails because
// parsing stops at 'x', an empty text fails as invalid, and a value out of T's range fails as out
// of range.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Only the three load modes can be named here; raw and findPorts are reached only through --raw
// and --find-ports.
std::expected<LoadMode, std::string> parseMode(std::string_view text) {
  if (text == "get") return LoadMode::get;
  if (text == "set") return LoadMode::set;
  if (text == "mix") return LoadMode::mix;
  return std::unexpected("unknown mode: " + std::string(text));
}

}  // namespace

// Index 0 is the program name. The four flags take no value; every other option takes the next
// argument. A later option overwrites an earlier one, so --mode after --raw switches the mode
// back.
std::expected<LoadOptions, std::string> parseLoadOptions(std::span<const char* const> args) {
  LoadOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name == "--sequential") {
      o.sequential = true;
      continue;
    }
    if (name == "--preload") {
      o.preload = true;
      continue;
    }
    if (name == "--preloaded") {
      o.preloaded = true;
      continue;
    }
    if (name == "--no-check") {
      o.check = false;
      continue;
    }
    // A trailing option with no value lands here, even an unknown one, so its error reads "missing
    // value" rather than "unknown option".
    if (i + 1 >= args.size()) return std::unexpected("missing value after " + std::string(name));
    const std::string_view value = args[++i];
    bool ok = true;
    if (name == "--mode") {
      const auto mode = parseMode(value);
      if (!mode) return std::unexpected(mode.error());
      o.mode = *mode;
    } else if (name == "--port") {
      ok = parseNumber(value, o.port) && o.port > 0 && o.port < 65536;
    } else if (name == "--clients") {
      ok = parseNumber(value, o.clients) && o.clients > 0;
    } else if (name == "--window") {
      ok = parseNumber(value, o.window) && o.window > 0;
    } else if (name == "--key-form") {
      // The key form is assigned even for an unknown text (as numbered), but ok is then false and
      // the whole parse fails.
      ok = value == "numbered" || value == "colliding" || value == "scattered";
      o.keyForm = value == "colliding"   ? KeyForm::colliding
                  : value == "scattered" ? KeyForm::scattered
                                         : KeyForm::numbered;
    } else if (name == "--protocol") {
      ok = value == "ledger" || value == "memcached";
      o.protocol = value == "memcached" ? WireProtocol::memcached : WireProtocol::ledger;
    } else if (name == "--keys") {
      ok = parseNumber(value, o.keys) && o.keys > 0;
    } else if (name == "--value-size") {
      // Up to the 4,000 bytes of the memory flood: with a key of up to 20 bytes, one datagram.
      ok = parseNumber(value, o.valueSize) && o.valueSize <= 4000;
    } else if (name == "--set-percent") {
      ok = parseNumber(value, o.setPercent) && o.setPercent >= 0 && o.setPercent <= 100;
    } else if (name == "--seconds") {
      // Durations are doubles, so "2.5" parses; "nan" parses but fails the >= 0 test.
      ok = parseNumber(value, o.seconds) && o.seconds >= 0;
    } else if (name == "--warmup") {
      ok = parseNumber(value, o.warmupSeconds) && o.warmupSeconds >= 0;
    } else if (name == "--count") {
      // A count of 0 means no reply limit; --count and --known are not bounded further.
      ok = parseNumber(value, o.count);
    } else if (name == "--timeout-ms") {
      ok = parseNumber(value, o.timeoutMs) && o.timeoutMs > 0;
    } else if (name == "--base-port") {
      ok = parseNumber(value, o.basePort) && o.basePort > 0 && o.basePort < 65536;
    } else if (name == "--known") {
      ok = parseNumber(value, o.known);
    } else if (name == "--server-pid") {
      ok = parseNumber(value, o.serverPid) && o.serverPid > 0;
    } else if (name == "--raw") {
      // The raw text is taken as it stands, and ok stays true.
      o.mode = LoadMode::raw;
      o.raw = value;
    } else if (name == "--find-ports") {
      o.mode = LoadMode::findPorts;
      ok = parseNumber(value, o.findPorts) && o.findPorts > 0;
    } else {
      return std::unexpected("unknown option: " + std::string(name));
    }
    if (!ok)
      return std::unexpected("bad value for " + std::string(name) + ": " + std::string(value));
  }
  // Every mode but findPorts sends to the server, so each needs a port.
  if (o.mode != LoadMode::findPorts && o.port == 0) return std::unexpected("--port is required");
  // Client i binds basePort+i and known client j binds basePort+clients+j, so the highest port is
  // basePort+clients+known-1. For example, 65530+4+2 = 65536 passes with 65535 as the top.
  if (o.basePort != 0 && o.basePort + o.clients + o.known > 65536) {
    return std::unexpected("--base-port leaves too few ports for every client");
  }
  return o;
}

}  // namespace bench
