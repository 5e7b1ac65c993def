// Readline's callback interface: the handler is installed for one line at a time and removes
// itself when the line is done, so that between lines the terminal is in its own mode and
// nothing draws a prompt that the dialogue did not ask for.
#include "line_editor.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdlib>
#include <utility>

#include "report.h"

namespace {

// Readline calls its line handler with no context: this is the editor whose line is being
// edited, set only between start() and the end of that line.
LineEditor* lineOwner = nullptr;

}  // namespace

LineEditor::LineEditor(std::FILE* in, std::FILE* out) {
  rl_readline_name = "tes_lg_cl";  // for "$if tes_lg_cl" in inputrc
  rl_instream = in;
  rl_outstream = out;
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_change_environment = 0;  // leaves LINES and COLUMNS alone
  // A line is sent as typed: no file-name completion, and a TAB is part of the line.
  rl_inhibit_completion = 1;
  // Each pasted line is one request, as when typed; bracketed paste would keep them in one.
  rl_variable_bind("enable-bracketed-paste", "off");
  using_history();
}

void LineEditor::start(const std::string& prompt) {
  line_.reset();
  state_ = State::editing;
  lineOwner = this;
  rl_callback_handler_install(prompt.c_str(), &LineEditor::onLine);
}

void LineEditor::feed() {
  if (editing()) rl_callback_read_char();
}

std::optional<std::string> LineEditor::takeLine() {
  state_ = State::idle;
  return std::exchange(line_, std::nullopt);
}

void LineEditor::stop() {
  if (!editing()) return;
  rl_point = rl_end;  // the cursor after the typed text, so the next output goes below it
  rl_redisplay();
  rl_callback_handler_remove();
  lineOwner = nullptr;
  state_ = State::finished;
  std::fflush(rl_outstream);
  writeText(fileno(rl_outstream), "\n");
}

void LineEditor::printAbove(int fd, std::string_view text) {
  if (!editing()) {
    writeText(fd, text);
    return;
  }
  rl_clear_visible_line();  // the cursor at the start of the prompt's line
  std::fflush(rl_outstream);
  writeText(fd, text);
  rl_forced_update_display();
}

void LineEditor::resize() {
  if (editing()) rl_resize_terminal();
}

void LineEditor::suspend() {
  if (editing()) rl_cleanup_after_signal();
}

void LineEditor::resume() {
  if (!editing()) return;
  rl_reset_after_signal();
  rl_forced_update_display();
}

void LineEditor::onLine(char* line) {
  LineEditor* owner = lineOwner;
  // Removed before the handler returns, so that readline draws no new prompt after the line.
  rl_callback_handler_remove();
  lineOwner = nullptr;
  if (owner != nullptr) owner->finish(line);
  std::free(line);
}

void LineEditor::finish(const char* line) {
  state_ = State::finished;
  if (line != nullptr) {
    line_ = std::string(line);
  } else {
    std::fflush(rl_outstream);
    writeText(fileno(rl_outstream), "\n");  // end of input leaves the cursor behind the prompt
  }
}
