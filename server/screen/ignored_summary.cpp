// Counting the ignored datagrams and their summary line.
#include "screen/ignored_summary.h"

namespace ledger {

// Ignored::no falls through and counts nothing, so total() counts only ignored datagrams.
void IgnoredCounts::count(Ignored reason) {
  switch (reason) {
    case Ignored::outsideNetworks:
      ++outsideNetworks;
      break;
    case Ignored::ownAddress:
      ++ownAddress;
      break;
    case Ignored::reply:
      ++replies;
      break;
    case Ignored::no:
      break;
  }
}

// Held back while nothing is pending, or after a line less than kIntervalMs ago; for example, last
// line at 10,000 gives no line at 65,000 and one at 70,000.
bool IgnoredSummary::appendIfDue(std::int64_t nowMs, std::string& lines) {
  if (!pending()) return false;
  // The written_ test lets the first line out at once, even if nowMs is under 60,000 while
  // lastLineMs_ is still 0.
  if (written_ && nowMs - lastLineMs_ < kIntervalMs) return false;
  lines += "Ignored ";
  lines += std::to_string(pending_.total());
  lines += " datagrams (";
  lines += std::to_string(pending_.outsideNetworks);
  lines += " from outside the allowed networks, ";
  lines += std::to_string(pending_.ownAddress);
  lines += " from this server's own address, ";
  lines += std::to_string(pending_.replies);
  lines += " replies), the last from ";
  appendAddressText(lines, last_);
  lines += '\n';
  // Only pending_ restarts; sinceStart_ keeps its totals, and last_ stays unread until the next
  // count.
  pending_ = IgnoredCounts{};
  lastLineMs_ = nowMs;
  written_ = true;
  return true;
}

}  // namespace ledger
