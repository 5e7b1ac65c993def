// Server command-line walk.
#include "command_line.h"

#include <string_view>

namespace ledger {

ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname) {
  ServerOptions options;
  options.hostname = std::move(defaultHostname);
  // True only for the program's name alone (or no arguments at all).
  options.noArguments = args.size() <= 1;
  // Stops one short of the end so an option always has a value: for "prog -p" only "prog" is
  // examined. A repeated option keeps its last value.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h") options.hostname = args[i + 1];
    if (arg == "-p") options.port = args[i + 1];
    if (arg == "-j") options.journal = args[i + 1];
  }
  return options;
}

}  // namespace ledger
