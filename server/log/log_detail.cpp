// The "-l" value.
#include "log/log_detail.h"

#include <string>

namespace ledger {

// Only the exact, case-sensitive texts match: "All" or " all" is refused, and the error quotes the
// text given.
Result<LogDetail> parseLogDetail(std::string_view text) {
  if (text == "all") return LogDetail::all;
  if (text == "events") return LogDetail::events;
  return std::unexpected(
      Error{"invalid value '" + std::string(text) + "' for -l: want all or events"});
}

}  // namespace ledger
