// The window of -pipe: the requests read and not yet printed, which of them are in flight, when
// each is sent again, and which reply answers which. Pure: it is told the time and the
// datagrams, and says what to send; the bulk mode does the I/O, the tests drive it directly.
//
// Requests are sent in the order of their lines. One whose claim (see reply_match.h) is held by
// an earlier request waits, and so do all after it, until the claim is free: so no two requests
// of one key are ever in flight, no datagram can be taken for the reply of two requests, and the
// store ends as if the lines had been sent one at a time. A request unanswered is sent again
// after a quarter of the timeout (at most 250 ms), then after twice the wait before, until the
// timeout has passed since its first send.
//
// At most `window` requests are read and not yet printed, and fewer may be in flight: the limit
// starts at 32, grows by one with each reply to a request sent once (doubling each round trip)
// and, after the first loss, by one per round trip; a resend halves it (once per first resend
// wait). A server whose receive buffer overflows then loses few datagrams, not a window's worth
// each round.
//
// A request sent more than once may get a reply for each copy. The first answers it; the claim
// is then kept, as a "lingering" claim, until a reply for every copy has come back or the
// timeout has passed since the last copy was sent, and a late reply is taken by the lingering
// claim. Without this, the reply to a first copy could arrive after the second copy's and be
// taken for a later request that expects the same text (another key inserted with the same
// value, the same key read again) before that request was even seen by the server. A copy that
// has not come back in the timeout counts as lost, as the one-shot mode counts a reply that late.
//
// The requests go out on sockets(): one per 64 requests of the window (one for a window of 64
// or less), at most four, each a client of its own to the server, whose worker threads each take
// the datagrams of some of its senders. Each socket is also told of every other socket's
// insertions (one set notice each), so more sockets would cost a bulk load of insertions more
// than the workers they reach could give back. Line i (counted from 0) goes on socket
// i % sockets(), with every copy of it: so any burst, the first 32 of a run and the few after a
// loss too, is spread over all the sockets alike, where blocks of 64 lines would put a whole
// burst on one; and a resend reaches the server from the sender of its first copy. A datagram is
// matched only against the requests sent on the socket it arrived on: a reply, or a network's copy
// of one, that comes back to another socket answers nothing there. The claims are the window's,
// over every socket: the server orders no two of its clients' datagrams, so only the window keeps
// two requests of one key from being in flight together.
//
// Invariants: the queue holds at most `window` requests, in the order of their lines; those
// before nextUnsent_ have been sent, each on the socket of its id; every token in claims_ names
// a request in flight or a lingering one, and each of those holds all the tokens of its claim.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "script/reply_match.h"

class PipeWindow {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kDefaultWindow = 64;
  static constexpr std::size_t kLargestWindow = 1024;
  // Requests of the window per socket: a window of 64 or less keeps to one socket.
  static constexpr std::size_t kRequestsPerSocket = 64;
  static constexpr std::size_t kMostSockets = 4;

  PipeWindow(std::size_t window, std::chrono::nanoseconds timeout);

  // The sockets a window of `window` requests is spread over, from 1 to window / 64, at most 4.
  [[nodiscard]] static std::size_t socketsFor(std::size_t window);
  [[nodiscard]] std::size_t sockets() const { return sockets_; }

  [[nodiscard]] bool hasRoom() const { return queue_.size() < window_; }
  [[nodiscard]] bool empty() const { return queue_.empty(); }

  // Appends the request of input line `line`; hasRoom() must hold.
  void push(std::string request, std::size_t line);

  struct Send {
    const std::string* request;  // valid until the next call that changes the window
    std::size_t line;
    std::size_t socket;  // below sockets()
  };
  struct Expired {
    std::string request;
    std::size_t line;
  };
  struct Due {
    std::vector<Send> sends;         // in the order to send them
    std::optional<Expired> expired;  // the first line unanswered, once a timeout has passed
  };
  // What is due at `now`: the resends whose time has come and the requests whose turn has come
  // (each counted as sent at `now`), or, once any request's timeout has passed unanswered, the
  // first line without a reply (its own timeout has passed too): every line before it has its
  // reply, so a run started again from that line leaves none out.
  [[nodiscard]] Due due(Clock::time_point now);

  // What a datagram turned out to be.
  enum class Taken { reply, lateReply, other };
  // Matches `datagram`, received on `socket`, against the requests in flight and the lingering
  // claims of the requests sent on that socket.
  Taken take(std::string_view datagram, std::size_t socket);

  // The reply of the oldest request when it has come: it is then removed from the window.
  [[nodiscard]] std::optional<std::string> nextReply();

  // When due() next has something to do, for the caller's wait; nullopt when nothing is timed.
  [[nodiscard]] std::optional<Clock::time_point> nextWake();

 private:
  using Id = std::uint64_t;

  struct Entry {
    std::string request;
    std::size_t line = 0;
    Claim claim;  // moved to the lingering claim when the request is answered
    bool answered = false;
    std::string reply;
    unsigned copies = 0;  // sends so far
    Clock::time_point deadline{};
    Clock::time_point lastSend{};
    Clock::time_point nextSend{};  // the next resend, or the deadline
    Clock::duration wait{};        // before the next resend
  };
  struct Lingering {
    std::string request;
    Claim claim;
    unsigned outstanding = 0;  // copies whose reply has not come back
    Clock::time_point until{};
  };
  struct Timer {
    Clock::time_point when;
    Id id;
    bool operator>(const Timer& other) const { return when > other.when; }
  };

  [[nodiscard]] std::size_t socketOf(Id id) const { return id % sockets_; }
  Entry* inFlight(Id id);
  [[nodiscard]] Expired firstUnanswered() const;
  [[nodiscard]] bool claimIsFree(const Claim& claim) const;
  void hold(const Claim& claim, Id id);
  void release(const Claim& claim);
  void send(Id id, Entry& entry, Clock::time_point now);
  void answer(Id id, Entry& entry, std::string_view reply);

  std::size_t window_;
  std::size_t sockets_;
  Clock::duration timeout_;
  Clock::duration firstWait_;
  std::deque<Entry> queue_;
  Id firstId_ = 0;  // the id of queue_.front(); ids count the lines' requests from 0
  Id nextUnsent_ = 0;
  std::unordered_map<std::string, Id> claims_;  // token: the request holding it
  std::unordered_map<Id, Lingering> lingering_;
  std::size_t holders_ = 0;  // requests in flight and lingering claims
  std::size_t inFlight_ = 0;
  double limit_;       // of inFlight_, between 1 and window_
  double fastGrowth_;  // below this limit it grows by one a reply
  Clock::time_point lastCut_{};
  bool aloneHeld_ = false;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;  // stale ones skipped
};
