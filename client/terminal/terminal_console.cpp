// The main thread's wait on a terminal: one poll on the terminal, the receiver's hand-over and
// the signal descriptor, each woken source handled in turn (signals first, so that a signal
// that ends the client is not held up by typing).
#include "terminal/terminal_console.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/console_output.h"
#include "core/escape.h"
#include "core/line_reader.h"
#include "terminal/history_policy.h"
#include "terminal/terminal_signals.h"

Result<std::unique_ptr<TerminalConsole>> TerminalConsole::create() {
  auto arrivals = ArrivalQueue::create();
  if (!arrivals) return std::unexpected(arrivals.error());
  const sigset_t signals = consoleSignalsNotIgnored();
  auto signalFd = openSignalFd(signals);
  if (!signalFd) return std::unexpected(signalFd.error());
  // The editor needs the terminal's character set to edit multi-byte characters; only the
  // character classes are taken from the locale, never messages or formats.
  std::setlocale(LC_CTYPE, "");
  return std::unique_ptr<TerminalConsole>(
      new TerminalConsole(std::move(*arrivals), std::move(*signalFd), signals));
}

TerminalConsole::TerminalConsole(ArrivalQueue arrivals, UniqueFd signalFd, const sigset_t& signals)
    : arrivals_(std::move(arrivals)),
      signalFd_(std::move(signalFd)),
      signals_(signals),
      editor_(stdin, stdout),
      history_(historyFilePath(std::getenv("TES_LG_CL_HISTFILE"), std::getenv("HOME")),
               [this](std::string_view text) { editor_.printAbove(STDERR_FILENO, text); }) {}

std::optional<std::string> TerminalConsole::askLine(std::string_view prompt) {
  const SignalBlock blocked(signals_);
  auto line = editLine(std::string(prompt));
  // The terminal in its own mode until the dialogue begins: a fatal report may come first.
  // Lines a macro went on to type stay for the dialogue.
  editor_.stop();
  return line;
}

void TerminalConsole::beginDialogue() {
  history_.load();
  dialogueSignals_.emplace(signals_);
}

std::optional<std::string> TerminalConsole::readLine() {
  auto line = editLine(std::string(kPrompt));
  if (line) history_.remember(*line);
  return line;
}

void TerminalConsole::showSendFailure(std::string_view error) {
  editor_.printAbove(STDOUT_FILENO, "Error sending message: " + std::string(error) + "\n");
}

void TerminalConsole::endDialogue() {
  editor_.stop();
  showArrivals();  // what arrived before the receiver ended
  dialogueSignals_.reset();
}

void TerminalConsole::showReceived(std::string_view receivedMessage) {
  arrivals_.push({STDOUT_FILENO, "Received: " + escapeForConsole(receivedMessage) + "\n"});
}

void TerminalConsole::showReceiveFailure(std::string_view error) {
  arrivals_.push(
      {STDERR_FILENO, timeStamped(std::time(nullptr), "Error receiving: " + std::string(error))});
}

std::optional<std::string> TerminalConsole::editLine(const std::string& prompt) {
  if (inputEnded_) return std::nullopt;
  if (!editor_.hasLine()) {
    editor_.start(prompt);
    showArrivals();
  }
  while (!editor_.hasLine()) {
    pollfd ready[] = {
        {signalFd_.get(), POLLIN, 0}, {arrivals_.wakeFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      editor_.endInput();
      break;
    }
    if (ready[0].revents != 0) handleSignal(takeSignal(signalFd_.get()));
    if (ready[1].revents != 0) showArrivals();
    if ((ready[2].revents & POLLIN) != 0) {
      editor_.feed();
    } else if (ready[2].revents != 0) {
      editor_.endInput();  // the terminal is gone
    }
  }
  auto line = editor_.takeLine();
  // As with the plain reader, the input ends for good: at its end, and at a line that would
  // not fit into the plain reader's buffer with its line end.
  if (!line || line->size() >= LineReader::kMaxLine) {
    inputEnded_ = true;
    return std::nullopt;
  }
  return line;
}

void TerminalConsole::handleSignal(int signal) {
  switch (signal) {
    case 0:
      return;
    case SIGWINCH:
      editor_.resize();
      return;
    case SIGTSTP:
      editor_.suspend();
      stopUntilContinued();
      editor_.resume();
      return;
    default:  // Ctrl-C, Ctrl-\, SIGTERM, a hang-up: the client ends as the signal would end it
      editor_.stop();
      endBySignal(signal);
  }
}

void TerminalConsole::showArrivals() {
  for (const auto& arrival : arrivals_.takeAll()) editor_.printAbove(arrival.fd, arrival.text);
}
