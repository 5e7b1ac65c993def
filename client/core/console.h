// The client's console as the dialogue sees it: the address prompt, the prompt, typed lines and
// the texts shown for sends and receives. Two kinds: a plain stream (pipe, file, or only one of
// standard input and output a terminal) and a line editor on a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The prompt in front of every line of the dialogue, on either kind of console.
inline constexpr std::string_view kPrompt = "tes_lg> ";

class Console {
 public:
  virtual ~Console() = default;

  // Main thread, before the dialogue: shows `prompt` and reads one line (nullopt when none can
  // be read).
  [[nodiscard]] virtual std::optional<std::string> askLine(std::string_view prompt) = 0;

  // Main thread. beginDialogue comes once, when the dialogue is ready for its first line;
  // showPrompt after each blank line; readLine gives the next typed line, nullopt at the end of
  // input; endDialogue comes once, after the receiver has ended.
  virtual void beginDialogue() = 0;
  virtual void showPrompt() = 0;
  [[nodiscard]] virtual std::optional<std::string> readLine() = 0;
  virtual void showSendFailure(std::string_view error) = 0;
  virtual void endDialogue() = 0;

  // Receiver thread: one datagram's text as it was received, and a failed receive.
  virtual void showReceived(std::string_view receivedMessage) = 0;
  virtual void showReceiveFailure(std::string_view error) = 0;
};
