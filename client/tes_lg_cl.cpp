// tes_lg_cl: the client of the key-value server. It settles the server's address (config file,
// -addr option or a prompt), then holds the dialogue until "/exit" or end of input; on a
// terminal (standard input and output both) lines are read with a line editor. For scripts,
// requests after the options are sent one by one and their replies printed, -pipe sends the
// lines of standard input many at a time, and -watch prints every datagram that arrives;
// -help and -version print their text and end before anything else starts.
#include <unistd.h>
#include <csignal>
#include <memory>
#include <string_view>
#include <vector>

#include "core/client_log.h"
#include "core/config.h"
#include "core/console_output.h"
#include "core/line_reader.h"
#include "core/options.h"
#include "core/standard_streams.h"
#include "dialogue/dialogue.h"
#include "dialogue/pipe_console.h"
#include "script/one_shot.h"
#include "script/pipe_mode.h"
#include "script/watch.h"
#include "terminal/terminal_console.h"

namespace {

// The line editor when both standard input and standard output are terminals; otherwise, or
// should the editor's wait not be set up, the plain console on `input`.
std::unique_ptr<Console> openConsole(LineReader& input) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    if (auto terminal = TerminalConsole::create()) return std::move(*terminal);
  }
  return std::make_unique<PipeConsole>(input, STDOUT_FILENO);
}

int holdDialogue(const Options& options) {
  // The one reader of standard input: lines typed after the address go on to the dialogue.
  LineReader reader(STDIN_FILENO);
  const auto console = openConsole(reader);
  const auto config = chooseConfig(options, *console);
  if (!config) fatal(config.error().text);
  const char* logPath = options.log.empty() ? "client_log.log" : options.log.c_str();
  runDialogue(*config, *console, STDOUT_FILENO, logPath);
  return 0;
}

// Requests, -pipe and -watch: the address comes from the options, and the log only from -log.
int runScripted(const Options& options, Mode mode) {
  const auto config = configFromOptions(options);
  if (!config) fatal(config.error().text);
  auto log = ClientLog::none();
  if (!options.log.empty()) {
    auto created = ClientLog::create(options.log.c_str());
    if (!created) fatal("Error creating log file:" + created.error().text);
    log = std::move(*created);
  }
  if (mode == Mode::watch) return runWatch(*config, options.idle, log, STDOUT_FILENO);
  if (mode == Mode::pipe) {
    const PipeSettings settings{options.timeout, static_cast<std::size_t>(options.window),
                                options.escaped};
    return runPipe(*config, settings, log, STDIN_FILENO, STDOUT_FILENO);
  }
  return runOneShot(*config, options.requests, options.timeout, log, STDOUT_FILENO);
}

// The usage or version asked for goes to standard output, and a failure to write it is the run's
// failure; an error's text goes to standard error, where a failed write has nowhere to be told.
int endAfterOptions(const OptionsExit& exit) {
  if (!exit.toStandardOutput) {
    writeText(STDERR_FILENO, exit.text);
    return exit.status;
  }
  if (auto written = writeAll(STDOUT_FILENO, exit.text); !written) {
    reportTimeStamped("Error writing output: " + written.error().text);
    return 1;
  }
  return exit.status;
}

}  // namespace

int main(int argc, char** argv) {
  reserveStandardStreams();
  // A console pipe whose reader went away must not end the client.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  const std::string_view program = args.empty() ? std::string_view{} : args[0];
  const auto options = parseOptions(args);
  if (!options) return endAfterOptions(options.error());
  const auto mode = chooseMode(*options, program);
  if (!mode) return endAfterOptions(mode.error());
  if (*mode == Mode::dialogue) return holdDialogue(*options);
  return runScripted(*options, *mode);
}
