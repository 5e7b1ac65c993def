// Readline's callback interface. The line handler is installed for a line when the dialogue asks
// for one and removed when the line is done, so that nothing draws a prompt that the dialogue
// did not ask for; it stays installed while readline still holds input of its own (a macro,
// keys read ahead), since readline goes on to that input at once and would lose its lines, or
// wait in a read of its own, without one. The terminal is left in the editor's mode from one
// line to the next (readline would put it back around each line), so that keys typed ahead are
// never echoed by the terminal itself.
#include "terminal/line_editor.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <cstdlib>
#include <utility>

#include "core/console_output.h"

namespace {

// Readline calls its line handler with no context: this is the editor whose line is being
// edited, set only while the handler is installed.
LineEditor* lineOwner = nullptr;

// Readline's hook for putting the terminal back after each line: the editor does that itself,
// only when it leaves the terminal (see terminalBack).
void keepEditorMode() {}

void terminalBack() {
  if (RL_ISSTATE(RL_STATE_TERMPREPPED)) rl_deprep_terminal();
}

// Input that readline has taken but not yet used: a macro being run, a key it read ahead and
// pushed back for the next command.
bool readlineHoldsInput() {
  return rl_pending_input != 0 || RL_ISSTATE(RL_STATE_MACROINPUT | RL_STATE_INPUTPENDING) != 0;
}

}  // namespace

LineEditor::LineEditor(std::FILE* in, std::FILE* out) {
  rl_readline_name = "tes_lg_cl";  // for "$if tes_lg_cl" in inputrc
  rl_instream = in;
  rl_outstream = out;
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_change_environment = 0;  // leaves LINES and COLUMNS alone
  rl_deprep_term_function = keepEditorMode;
  // A line is sent as typed: no file-name completion, and a TAB is part of the line.
  rl_inhibit_completion = 1;
  // Each pasted line is one request, as when typed; bracketed paste would keep them in one.
  rl_variable_bind("enable-bracketed-paste", "off");
  // Bytes from 0x80 on are characters of the line whatever the locale says (readline's
  // defaults in the C locale would take them for Meta and a key), and are drawn as they are.
  rl_variable_bind("input-meta", "on");
  rl_variable_bind("convert-meta", "off");
  rl_variable_bind("output-meta", "on");
  using_history();
}

void LineEditor::start(const std::string& prompt) {
  if (installed_) return;  // readline went on to the next line by itself
  installed_ = true;
  lineOwner = this;
  rl_callback_handler_install(prompt.c_str(), &LineEditor::onLine);
}

void LineEditor::feed() {
  if (!installed_) return;
  rl_callback_read_char();
  // Readline returns after some commands (a search, a numeric argument) with input it holds.
  while (installed_ && readlineHoldsInput()) rl_callback_read_char();
}

std::optional<std::string> LineEditor::takeLine() {
  auto line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineEditor::endInput() {
  stop();
  lines_.emplace_back(std::nullopt);
}

void LineEditor::stop() {
  if (installed_) {
    rl_point = rl_end;  // the cursor after the typed text, so the next output goes below it
    rl_redisplay();
    removeHandler();
    std::fflush(rl_outstream);
    writeText(fileno(rl_outstream), "\n");
  }
  terminalBack();
}

void LineEditor::printAbove(int fd, std::string_view text) {
  if (!installed_) {
    writeText(fd, text);
    return;
  }
  rl_clear_visible_line();  // the cursor at the start of the prompt's line
  std::fflush(rl_outstream);
  writeText(fd, text);
  rl_forced_update_display();
}

void LineEditor::resize() {
  if (installed_) rl_resize_terminal();
}

void LineEditor::suspend() {
  if (installed_) rl_cleanup_after_signal();
  terminalBack();
}

void LineEditor::resume() {
  if (!installed_) return;
  rl_reset_after_signal();
  rl_forced_update_display();
}

void LineEditor::onLine(char* line) {
  if (lineOwner != nullptr) lineOwner->finish(line);
  std::free(line);
}

void LineEditor::finish(const char* line) {
  if (line != nullptr) {
    lines_.emplace_back(line);
  } else {
    lines_.emplace_back(std::nullopt);
    std::fflush(rl_outstream);
    writeText(fileno(rl_outstream), "\n");  // end of input leaves the cursor behind the prompt
  }
  // Removed here, before readline draws a new prompt, unless readline goes on with input it
  // holds: it then edits the next line at once, behind the same prompt.
  if (!readlineHoldsInput()) removeHandler();
}

void LineEditor::removeHandler() {
  rl_callback_handler_remove();
  installed_ = false;
  lineOwner = nullptr;
}
