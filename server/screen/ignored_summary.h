// The count of datagrams the screen ignored, by reason, and the one log line a minute that
// tells them: "Ignored N datagrams (A from outside the allowed networks, B from this server's
// own address, C replies), the last from ADDR". Pure: the request loop gives the time, read
// only while something waits to be told.
#pragma once

#include <cstdint>
#include <string>

#include "net/endpoint.h"
#include "screen/datagram_screen.h"

namespace ledger {

// The ignored datagrams, by reason: since the server started (for the metrics) and since the
// last summary line (for the next one).
struct IgnoredCounts {
  std::uint64_t outsideNetworks = 0;
  std::uint64_t ownAddress = 0;
  std::uint64_t replies = 0;

  std::uint64_t total() const { return outsideNetworks + ownAddress + replies; }
  void count(Ignored reason);
};

// Invariants:
// - pending_ counts what was ignored since the last line, sinceStart_ everything: each of
//   sinceStart_'s counts is at least pending_'s; pending() is pending_.total() != 0.
// - last_ is the sender of the latest datagram counted (told only while pending()).
// - Two lines are at least kIntervalMs apart: written_ is false until the first, and
//   lastLineMs_ is when the last one was appended.
class IgnoredSummary {
 public:
  static constexpr std::int64_t kIntervalMs = 60'000;

  // One more ignored datagram, from `sender`, for `reason` (not Ignored::no).
  void count(Ignored reason, const Endpoint& sender) {
    sinceStart_.count(reason);
    pending_.count(reason);
    last_ = sender;
  }

  // Whether a summary line waits to be written (then the caller reads the clock).
  bool pending() const { return pending_.total() != 0; }
  // At the start of a batch, `nowMs` on a monotonic clock: when something waits and a minute
  // has passed since the last line (the first line is not held back), appends the line (ending
  // in "\n") to `lines` and starts the next count; true if it did.
  bool appendIfDue(std::int64_t nowMs, std::string& lines);

  const IgnoredCounts& sinceStart() const { return sinceStart_; }

 private:
  IgnoredCounts sinceStart_;
  IgnoredCounts pending_;
  Endpoint last_;
  std::int64_t lastLineMs_ = 0;
  bool written_ = false;
};

}  // namespace ledger
