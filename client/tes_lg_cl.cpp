// tes_lg_cl: the interactive client of the key-value server. It settles the server's address
// (config file, -addr option or a prompt), then holds the dialogue until "/exit" or end of input.
#include <unistd.h>
#include <csignal>
#include <string_view>
#include <vector>

#include "config.h"
#include "line_reader.h"
#include "options.h"
#include "report.h"
#include "standard_streams.h"
#include "udp_echo_client.h"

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
  LineReader console(STDIN_FILENO);
  const auto config = chooseConfig(*options, console, STDOUT_FILENO);
  if (!config) fatal(config.error().text);

  udpEchoClient(*config, console, STDOUT_FILENO);
  return 0;
}
