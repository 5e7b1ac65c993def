// Makes datagram texts safe to show: control bytes are written as "\x" and two lower-case hex
// digits, so no stored value can break a log entry or drive the user's terminal. Only what is
// shown or logged changes; what is sent never does.
#pragma once

#include <string>
#include <string_view>

// For the client log: every byte 0x00-0x1F and 0x7F escaped, so one entry stays one line.
[[nodiscard]] std::string escapeForLog(std::string_view text);

// For the console: like the log, but LF and TAB kept so multi-line replies still read as pages.
[[nodiscard]] std::string escapeForConsole(std::string_view text);
