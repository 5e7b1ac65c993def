// tes_lg_cl: the interactive client of the key-value server. It settles the server's address
// (config file, -addr option or a prompt), then holds the dialogue until "/exit" or end of input.
// On a terminal (standard input and output both) lines are read with a line editor.
#include <unistd.h>
#include <csignal>
#include <memory>
#include <string_view>
#include <vector>

#include "config.h"
#include "line_reader.h"
#include "options.h"
#include "pipe_console.h"
#include "report.h"
#include "standard_streams.h"
#include "terminal_console.h"
#include "udp_echo_client.h"

namespace {

// The line editor when both standard input and standard output are terminals; otherwise, or
// should the editor's wait not be set up, the plain console on `input`.
std::unique_ptr<Console> openConsole(LineReader& input) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    if (auto terminal = TerminalConsole::create()) return std::move(*terminal);
  }
  return std::make_unique<PipeConsole>(input, STDOUT_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
  reserveStandardStreams();
  // A console pipe whose reader went away must not end the client.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  const auto options = parseOptions(args);
  if (!options) {
    writeText(STDERR_FILENO, options.error().text);
    return options.error().status;
  }

  // The one reader of standard input: lines typed after the address go on to the dialogue.
  LineReader reader(STDIN_FILENO);
  const auto console = openConsole(reader);
  const auto config = chooseConfig(*options, *console);
  if (!config) fatal(config.error().text);

  udpEchoClient(*config, *console, STDOUT_FILENO);
  return 0;
}
