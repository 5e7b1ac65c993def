// The console when standard input and standard output are both terminals. The main thread owns
// the terminal: it waits on the terminal, on the texts handed over by the receiver and on the
// console signals, and draws each received text above the line being typed, which it then
// draws again. Every way out puts the terminal back in the mode it was found in.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>

#include "core/console.h"
#include "core/error.h"
#include "core/signal_set.h"
#include "core/unique_fd.h"
#include "terminal/arrival_queue.h"
#include "terminal/history_file.h"
#include "terminal/line_editor.h"

class TerminalConsole final : public Console {
 public:
  // Fails only when a descriptor for the wait cannot be had; the caller may then fall back to
  // the plain console.
  [[nodiscard]] static Result<std::unique_ptr<TerminalConsole>> create();

  [[nodiscard]] std::optional<std::string> askLine(std::string_view prompt) override;
  void beginDialogue() override;
  void showPrompt() override {}  // the editor draws the prompt for every line
  [[nodiscard]] std::optional<std::string> readLine() override;
  void showSendFailure(std::string_view error) override;
  void endDialogue() override;
  void showReceived(std::string_view receivedMessage) override;
  void showReceiveFailure(std::string_view error) override;

 private:
  TerminalConsole(ArrivalQueue arrivals, UniqueFd signalFd, const sigset_t& signals);

  // Edits one line behind `prompt` until it is finished; nullopt at the end of input.
  [[nodiscard]] std::optional<std::string> editLine(const std::string& prompt);
  void handleSignal(int signal);
  void showArrivals();

  ArrivalQueue arrivals_;
  UniqueFd signalFd_;
  sigset_t signals_;  // the console signals taken through signalFd_
  LineEditor editor_;
  HistoryFile history_;
  std::optional<SignalBlock> dialogueSignals_;  // from beginDialogue to endDialogue
  bool inputEnded_ = false;
};
