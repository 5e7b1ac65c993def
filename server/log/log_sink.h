// The server's one report sink: every event is one line on standard output and, byte for byte,
// the same line appended to "log.txt". Nothing is buffered here, so lines are on disk when the
// call returns. The file is written in append mode, so that a rotation that copies and truncates
// it leaves no hole, and it can be reopened under its name after a rotation that moved it. With
// a rotation size it rotates itself: before a write would take the file past that size, the file
// becomes PATH.1 (the older generations PATH.2 ... shift up, the oldest kept one replaced) and a
// new one is opened, so that every line is in exactly one file. A failed write to the file is
// reported once on the console, and again only after a write has succeeded in between.
// Owned by runServer; used only on the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ledger {

struct LogRotation {
  std::uint64_t size = 0;  // bytes a file may reach before it is rotated; 0: never rotated
  std::size_t keep = 4;    // former files kept, PATH.1 (the newest) to PATH.keep
};

// Invariants:
// - `file_` is always open: a reopen or a rotation replaces it only with a file that opened.
// - fileBytes_ is what the rotation size is checked against: the bytes written to `file_` since
//   it was opened (its size then, for a reopen), or since a failed rotation, so that the next
//   attempt waits for another rotation size of lines.
// - generations_ is at most rotation_.keep; with no rotation size it stays 0.
// - fileFailing_ (rotationFailing_): the last write to the file (the last rotation) failed and
//   that was reported on the console; cleared by the next success.
// - Each write goes to the console first, then to the file; `console_` is borrowed.
class LogSink {
 public:
  // Creates `path` empty (mode 0666 before umask). Without rotation an existing file is
  // truncated; with it, the existing file is rotated first, so that it is kept as PATH.1, and
  // the new one (here and at each rotation) is created exclusively. The name is opened as
  // base/file_opening.h says: a planted link, a FIFO or a device (but the null device) is an
  // Error. `console` is not owned.
  [[nodiscard]] static Result<LogSink> create(std::string path, int console,
                                              LogRotation rotation = {});

  // Opens the file's path again, created if missing and appended to if present, and writes to it
  // from now on; on failure the old file is kept. The console is untouched.
  [[nodiscard]] Result<void> reopen();

  int console() const { return console_; }
  int file() const { return file_.get(); }
  // The bytes written to the file open now (counted from its size when it was reopened).
  std::uint64_t fileBytes() const { return fileBytes_; }

  // Writes `lines` (whole lines) to the console, then to the file, rotating the file first when
  // they would take it past the rotation size. Failures never stop the caller: the console's
  // are ignored, the file's reported as above.
  void write(std::string_view lines, std::string_view end = {});

 private:
  LogSink(std::string path, UniqueFd file, int console, LogRotation rotation)
      : path_(std::move(path)), file_(std::move(file)), console_(console), rotation_(rotation) {}

  void rotate();
  void noteFileWrite(int error);

  std::string path_;
  UniqueFd file_;
  int console_;
  LogRotation rotation_;
  std::uint64_t fileBytes_ = 0;
  std::size_t generations_ = 0;   // PATH.1 to PATH.generations_ are there (as far as we know)
  bool fileFailing_ = false;      // the last write to the file failed, and that was reported
  bool rotationFailing_ = false;  // the last rotation failed, and that was reported
};

// Writes `line` and "\n" to the console as one write, then to the log file as one write.
void log_output(LogSink& sink, std::string_view line);

// Writes `lines` (whole lines, each ending in "\n") to the console as one write, then to the log
// file as one write: one system call each unless the system takes them in part, in which case
// the rest follows.
void writeLines(LogSink& sink, std::string_view lines);

}  // namespace ledger
