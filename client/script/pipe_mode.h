// -pipe: the lines of standard input sent as requests, many in flight, spread over a socket per
// 64 requests of the window (see pipe_window.h), and each reply printed in the order of the
// lines; for loading a store from a file or another store. Never prompts; the exit status tells
// whether every request got its reply.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/client_log.h"
#include "core/config.h"

struct PipeSettings {
  std::chrono::nanoseconds timeout;  // for the reply to each request
  std::size_t window;                // requests in flight at most
  bool escaped;                      // input lines are un-escaped first (see line_unescape.h)
};

// Reads requests from `in` (one a line, by the line reader's rules; an empty line is the empty
// request) until its end, sends them, and writes each reply and LF to `out` in the order of the
// lines (exact bytes, or escaped as on the console when `out` is a terminal). Returns the exit
// status: 0 when every request got its reply; 1 when one got none within the timeout (the line
// is named on standard error and the run ends there), or a send, receive, read or write failed;
// 2 when a line cannot be a request (a bad escape, more than 4096 bytes, a line too long for the
// reader): the lines before it are still answered, nothing after it is sent.
// A failed resolution or socket is a fatal report.
[[nodiscard]] int runPipe(const Config& config, const PipeSettings& settings, const ClientLog& log,
                          int in, int out);
