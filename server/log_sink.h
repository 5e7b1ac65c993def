// The server's one report sink: every event is one line on standard output and, byte for byte,
// the same line appended to "log.txt". Nothing is buffered here, so lines are on disk when the
// call returns. The file is written in append mode, so that a rotation that copies and truncates
// it leaves no hole, and it can be reopened under its name after a rotation that moved it.
// Owned by runServer; used only on the server's one thread.
#pragma once

#include <string_view>

#include "error.h"
#include "unique_fd.h"

namespace ledger {

class LogSink {
 public:
  // Creates or truncates `path` (mode 0666 before umask), which must outlive the sink.
  // `console` is not owned.
  [[nodiscard]] static Result<LogSink> create(const char* path, int console);

  // Opens the file's path again, created if missing and appended to if present, and writes to it
  // from now on; on failure the old file is kept. The console is untouched.
  [[nodiscard]] Result<void> reopen();

  int console() const { return console_; }
  int file() const { return file_.get(); }

 private:
  LogSink(const char* path, UniqueFd file, int console)
      : path_(path), file_(std::move(file)), console_(console) {}

  const char* path_;  // a literal of the caller's
  UniqueFd file_;
  int console_;
};

// Writes `message` and "\n" to the console as one write, then to the log file as one write.
// Failures of either write are ignored: a full disk or a closed pipe must not stop the server.
void log_output(const LogSink& sink, std::string_view message);

// Writes `lines` (whole lines, each ending in "\n") to the console as one write, then to the log
// file as one write: one system call each unless the system takes them in part, in which case
// the rest follows. Failures are ignored as in log_output.
void writeLines(const LogSink& sink, std::string_view lines);

}  // namespace ledger
