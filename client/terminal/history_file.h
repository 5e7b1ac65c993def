// The line editor's history and the file it is kept in between runs: loaded when the dialogue
// begins (the address prompt has no history, and a fatal report at start stays the only line on
// standard error), each line worth keeping appended as it is typed (so that a client ended by a
// signal loses nothing), the file cut to its last kHistoryLines lines. Clients sharing the file
// take turns on it, so that none loses the lines of another.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class HistoryFile {
 public:
  // Shows a text (one line, LF included) on standard error.
  using Reporter = std::function<void(std::string_view)>;

  // The history kept in `path`; no path means no file.
  HistoryFile(std::optional<std::string> path, Reporter report)
      : path_(std::move(path)), report_(std::move(report)) {}

  // Resolves the path (symbolic links included, so that every later write goes to the file
  // itself; a link another user planted in a directory others may write is reported and turns
  // the file off) and loads the file into the editor's history. A missing file is an empty history;
  // a path that names no file that can hold one (a device such as /dev/null, a pipe) turns the
  // file off; any other failure to read it is reported.
  void load();

  // Adds a typed line to the history and the file, when worthRemembering() says so.
  void remember(std::string_view line);

 private:
  // Only the first failure is reported: the history file never stops the client.
  void fail(std::string_view action, std::string_view call, std::string_view reason);

  std::optional<std::string> path_;  // as given, for reports
  std::string file_;                 // resolved, for readline
  Reporter report_;
  bool reported_ = false;
};
