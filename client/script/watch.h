// The watcher: registers with the server by its version request, then prints every datagram
// that arrives (set notices above all) as one escaped line, for a script's `while read` loop.
#pragma once

#include <chrono>

#include "core/client_log.h"
#include "core/config.h"

// Runs until SIGINT or SIGTERM, or until the reader of `out` goes away; returns the exit status
// (0 then, 1 when `out` fails otherwise). Asks for the version again after `idle` without a
// datagram, so that a server that restarted, or forgot an idle client, knows it again. Must run
// on the process's only thread: it blocks SIGINT and SIGTERM to take them as events. A failed
// resolution or socket is a fatal report.
[[nodiscard]] int runWatch(const Config& config, std::chrono::nanoseconds idle,
                           const ClientLog& log, int out);
