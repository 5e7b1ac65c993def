// The server's one report sink: every event is one line on standard output and, byte for byte,
// the same line appended to "log.txt". Nothing is buffered here, so lines are on disk when the
// call returns. Owned by runServer; used only on the server's one thread.
#pragma once

#include <string_view>

#include "error.h"
#include "unique_fd.h"

namespace ledger {

class LogSink {
 public:
  // Creates or truncates `path` (mode 0666 before umask). `console` is not owned.
  [[nodiscard]] static Result<LogSink> create(const char* path, int console);

  int console() const { return console_; }
  int file() const { return file_.get(); }

 private:
  LogSink(UniqueFd file, int console) : file_(std::move(file)), console_(console) {}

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
