// "-l all|events": how much the server logs. "all" is every line; "events" leaves out the lines
// of each request (received, help, version, response, refused version) and keeps what an operator
// acts on: listening, clients connected and disconnected, failures, the journal's lines, the
// store's full and room-again lines (never a line per refused request). The request handler
// decides it, so that with "events" no request line is built at all.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ledger {

enum class LogDetail { all, events };

// The detail "-l TEXT" asks for; the error names the option and the value.
[[nodiscard]] Result<LogDetail> parseLogDetail(std::string_view text);

}  // namespace ledger
