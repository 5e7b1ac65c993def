// The line editor on a terminal: GNU readline's callback interface, driven by the main thread's
// wait. Readline is not thread-safe and keeps its state in globals, so there is one LineEditor
// per process, used only by the main thread.
#pragma once

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

class LineEditor {
 public:
  // Sets readline up: no signal handlers of its own (the caller takes the signals), TAB inserts
  // itself, pasted lines are typed lines, every byte typed is a byte of the line in any locale;
  // ~/.inputrc (or INPUTRC) may change all of that.
  LineEditor(std::FILE* in, std::FILE* out);
  ~LineEditor() { stop(); }
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Starts editing a line behind `prompt`, unless readline already stands at one (it went on to
  // the next line of a macro by itself): the terminal goes into the editor's mode, where it
  // stays until stop(), and the prompt is drawn.
  void start(const std::string& prompt);

  // True when a finished line (or the end of input) waits to be taken.
  [[nodiscard]] bool hasLine() const { return !lines_.empty(); }

  // Hands the editor the bytes the terminal has ready (it reads them itself), and goes on for
  // as long as readline holds input of its own (a macro, keys it has read ahead). Lines finished
  // meanwhile wait, in order, to be taken.
  void feed();

  // The next finished line, or nullopt at the end of input; only when hasLine().
  [[nodiscard]] std::optional<std::string> takeLine();

  // The input ends here (the terminal is gone): the line being edited is left unfinished.
  void endInput();

  // Puts the terminal back as it was found, the line being edited left unfinished; finished
  // lines not yet taken stay for later. The cursor goes past the typed text, onto a line of its
  // own.
  void stop();

  // Prints `text` (ending in LF) to `fd` above the line being edited, then draws the prompt and
  // the typed text again with the cursor where it was. Without a line being edited, only
  // prints it.
  void printAbove(int fd, std::string_view text);

  // The terminal changed its size.
  void resize();

  // Around a stop of the process (Ctrl-Z): the terminal's own mode while stopped, the editor's
  // mode and the line drawn again when continued.
  void suspend();
  void resume();

 private:
  static void onLine(char* line);  // readline's line handler
  void finish(const char* line);
  void removeHandler();

  bool installed_ = false;  // readline's line handler is installed
  std::deque<std::optional<std::string>> lines_;
};
