// The console on a plain stream: every text is one write, the prompt is printed by whichever
// thread is ready for the next line, and lines come from the process's one line reader. Used
// unless standard input and standard output are both terminals.
#pragma once

#include "core/console.h"
#include "core/line_reader.h"

class PipeConsole final : public Console {
 public:
  // `input` is the process's one reader of standard input; console texts go to `out`.
  PipeConsole(LineReader& input, int out) : input_(input), out_(out) {}

  [[nodiscard]] std::optional<std::string> askLine(std::string_view prompt) override;
  void beginDialogue() override { showPrompt(); }
  void showPrompt() override;
  [[nodiscard]] std::optional<std::string> readLine() override { return input_.readLine(); }
  void showSendFailure(std::string_view error) override;
  void endDialogue() override {}
  void showReceived(std::string_view receivedMessage) override;
  void showReceiveFailure(std::string_view error) override;

 private:
  LineReader& input_;
  int out_;
};
