// Fuzzes the client's option parser on arbitrary argument vectors (split at NUL; the program name
// comes first). Whatever the arguments: an exit with status 0 gives exactly the usage text or
// the version line, for standard output, one with status 2 an error line and then the usage text,
// and parsed options hold values that were on the command line. The first two arguments are also
// handed back as "-addr=A --config C", which must give exactly A and C.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool startsWithOneOf(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// A value is a whole argument, or the part of one after its first "=".
bool cameFrom(const std::string& value, const std::vector<std::string_view>& args) {
  if (value.empty()) return true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == value) return true;
    const auto eq = args[i].find('=');
    if (eq != std::string_view::npos && args[i].substr(eq + 1) == value) return true;
  }
  return false;
}

void checkAnyArguments(const std::vector<std::string_view>& args) {
  const auto parsed = parseOptions(args);
  const std::string usage = usageText(args.front());
  if (parsed) {
    require(cameFrom(parsed->addr, args) && cameFrom(parsed->config, args) &&
            cameFrom(parsed->log, args));
    require(parsed->window >= 1 && parsed->window <= kLargestWindow);
    for (const std::string& request : parsed->requests) {
      require(std::find(args.begin() + 1, args.end(), request) != args.end());
    }
    return;
  }
  const OptionsExit& exit = parsed.error();
  // What was asked for goes to standard output, an error to standard error.
  require(exit.toStandardOutput == (exit.status == 0));
  if (exit.status == 0) {
    require(exit.text == usage || exit.text == versionText());
    return;
  }
  require(exit.status == 2);
  require(exit.text.size() > usage.size() && exit.text.ends_with(usage));
  // The line quotes the offending argument as given, so it may hold any byte itself.
  const std::string_view line(exit.text.data(), exit.text.size() - usage.size());
  require(line.ends_with('\n'));
  require(startsWithOneOf(
      line, {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
             "invalid value \"", "invalid boolean value \""}));
}

void checkRoundTrip(std::string_view addr, std::string_view config) {
  const std::string addrOption = "-addr=" + std::string(addr);
  const std::vector<std::string_view> args{"tes_lg_cl", addrOption, "--config", config};
  const auto parsed = parseOptions(args);
  require(parsed.has_value() && parsed->addr == addr && parsed->config == config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (;;) {
    const auto end = rest.find('\0');
    args.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  checkAnyArguments(args);
  if (args.size() >= 2) checkRoundTrip(args[0], args[1]);
  return 0;
}
