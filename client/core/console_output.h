// Console output of the client: every text is one write(2) to its descriptor, never buffered,
// plus the time-stamped line ("YYYY/MM/DD hh:mm:ss text") and the fatal report on standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"

// Writes all of `text` to `fd`, going on after interruptions and partial writes; the error of
// the write that failed, for callers whose output is the point of the run.
[[nodiscard]] Result<void> writeAll(int fd, std::string_view text);

// Writes `text` to `fd` with one write (more only if the system takes part of it); failures are
// ignored, since there is nowhere left to report them.
void writeText(int fd, std::string_view text);

// "YYYY/MM/DD hh:mm:ss " in local time, then `text` and LF.
[[nodiscard]] std::string timeStamped(std::time_t when, std::string_view text);

// `text` as a time-stamped line on standard error.
void reportTimeStamped(std::string_view text);

// `text` as a time-stamped line on standard error, then ends the process at once with exit
// status 1, running no clean-up.
[[noreturn]] void fatal(std::string_view text);
