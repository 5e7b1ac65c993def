// The server's command line: "-h HOST", "-p PORT" and "-j JOURNAL", everything else ignored
// without a word.
#pragma once

#include <span>
#include <string>

namespace ledger {

struct ServerOptions {
  std::string hostname;
  std::string port = "2001";
  std::string journal;       // the journal file; empty: the records are kept in memory only
  bool noArguments = false;  // only the program's name: main prints the hint lines
};

// Walks every position of `args` (the program's name first). "-h", "-p" or "-j" with a following
// argument takes it as its value, and the walk still goes on to that argument, so a value is
// examined as an option in its own turn: "-h -p 3000" sets the host to "-p" and the port to 3000.
ServerOptions parseCommandLine(std::span<const char* const> args, std::string defaultHostname);

}  // namespace ledger
