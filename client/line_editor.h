// The line editor on a terminal: GNU readline's callback interface, driven by the main thread's
// wait. Readline is not thread-safe and keeps its state in globals, so there is one LineEditor
// per process, used only by the main thread.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

class LineEditor {
 public:
  // Sets readline up: no signal handlers of its own (the caller takes the signals), TAB inserts
  // itself, pasted lines are typed lines; ~/.inputrc (or INPUTRC) may change all of that.
  LineEditor(std::FILE* in, std::FILE* out);
  ~LineEditor() { stop(); }
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Starts editing a line behind `prompt`: the terminal goes into the editor's mode and the
  // prompt is drawn.
  void start(const std::string& prompt);

  // True from start() until the line is finished (Enter, or end of input) or stop() is called.
  [[nodiscard]] bool editing() const { return state_ == State::editing; }

  // Hands the editor the bytes the terminal has ready (it reads them itself).
  void feed();

  // The finished line, or nullopt at the end of input; valid once editing() is false. The
  // terminal is back in the mode it was found in.
  [[nodiscard]] std::optional<std::string> takeLine();

  // Puts the terminal back as it was found, the line left unfinished (an end of input). The
  // cursor goes past the typed text, onto a line of its own.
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
  enum class State { idle, editing, finished };

  static void onLine(char* line);  // readline's line handler
  void finish(const char* line);

  State state_ = State::idle;
  std::optional<std::string> line_;
};
