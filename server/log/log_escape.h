// Makes network text safe for a log line: control bytes become "\xNN" so a datagram can neither
// forge a line nor drive the operator's terminal. Everything else passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace ledger {

// Appends `text` to `out`, writing each byte 0x00-0x1F and 0x7F as "\x" and two lowercase hex
// digits. Reuses `out`'s capacity, so a warm buffer allocates nothing.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace ledger
