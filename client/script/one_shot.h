// Requests from the command line: each is sent as one datagram and its reply printed, for
// scripts. Never prompts; the exit status tells whether every request got its reply.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "core/client_log.h"
#include "core/config.h"

// Sends each of `requests` in turn, each from a socket of its own, resending within `timeout`
// until the reply comes; prints each reply and LF on `out` (exact bytes, or escaped as on the
// console when `out` is a terminal). Stops at the first request without a reply. Returns the
// exit status: 0 when every request got its reply, 1 otherwise (reported on standard error).
// A failed resolution or socket is a fatal report.
[[nodiscard]] int runOneShot(const Config& config, std::span<const std::string> requests,
                             std::chrono::nanoseconds timeout, const ClientLog& log, int out);
