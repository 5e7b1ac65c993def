// Console texts on a plain stream, each one write. A received text starts with CR, so that a
// prompt already standing on the line is overwritten, and brings the prompt back after it.
#include "dialogue/pipe_console.h"

#include <string>

#include "core/console_output.h"
#include "core/escape.h"

std::optional<std::string> PipeConsole::askLine(std::string_view prompt) {
  writeText(out_, prompt);
  return input_.readLine();
}

void PipeConsole::showPrompt() { writeText(out_, kPrompt); }

void PipeConsole::showSendFailure(std::string_view error) {
  writeText(out_, "\nError sending message: " + std::string(error) + "\n" + std::string(kPrompt));
}

void PipeConsole::showReceived(std::string_view receivedMessage) {
  writeText(out_, "\rReceived: " + escapeForConsole(receivedMessage) + "\n" + std::string(kPrompt));
}

void PipeConsole::showReceiveFailure(std::string_view error) {
  reportTimeStamped("Error receiving: " + std::string(error));
}
