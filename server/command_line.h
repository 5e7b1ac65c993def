// The server's command line: "-h HOST" and "-p PORT", everything else ignored without a word.
#pragma once

#include <span>
#include <string>

namespace ledger {

struct ServerOptions {
  std::string hostname;
  std::string port = "2001";
  bool noArguments = false;  // only the program's name: main prints the hint lines
};

// Walks every position of `args` (the program's name first). "-h" or "-p" with a following
// argument takes it as its value, and the walk still goes on to that argument, so a value is
// examined as an option in its own turn: "-h -p 3000" sets the host to "-p" and the port to 3000.
ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname);

}  // namespace ledger
