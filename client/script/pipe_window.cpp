// The window's bookkeeping: a queue in line order, a map from tokens to their holders, and one
// timer heap for the resends, the timeouts and the ends of lingering claims (a timer whose
// request has moved on is stale and skipped).
#include "script/pipe_window.h"

#include <algorithm>
#include <cmath>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstResend{250};
constexpr milliseconds kShortestResend{1};
// A timeout further away is taken as this one: the clock's arithmetic must not overflow.
constexpr std::chrono::hours kLongestWait{24 * 365 * 100};
constexpr std::size_t kFirstLimit = 32;

}  // namespace

PipeWindow::PipeWindow(std::size_t window, std::chrono::nanoseconds timeout)
    : window_(std::max<std::size_t>(window, 1)),
      sockets_(socketsFor(window_)),
      timeout_(std::min<Clock::duration>(timeout, kLongestWait)),
      firstWait_(std::clamp<Clock::duration>(timeout_ / 4, kShortestResend, kFirstResend)),
      limit_(static_cast<double>(std::min<std::size_t>(window_, kFirstLimit))),
      fastGrowth_(static_cast<double>(window_)) {}

std::size_t PipeWindow::socketsFor(std::size_t window) {
  return std::clamp<std::size_t>(window / kRequestsPerSocket, 1, kMostSockets);
}

void PipeWindow::push(std::string request, std::size_t line) {
  Entry entry;
  entry.claim = claimOf(request);
  entry.request = std::move(request);
  entry.line = line;
  queue_.push_back(std::move(entry));
}

PipeWindow::Entry* PipeWindow::inFlight(Id id) {
  if (id < firstId_ || id >= nextUnsent_) return nullptr;
  Entry& entry = queue_[id - firstId_];
  return entry.answered ? nullptr : &entry;
}

bool PipeWindow::claimIsFree(const Claim& claim) const {
  if (claim.alone) return holders_ == 0;
  if (aloneHeld_) return false;
  return std::none_of(claim.tokens.begin(), claim.tokens.end(),
                      [this](const std::string& t) { return claims_.contains(t); });
}

void PipeWindow::hold(const Claim& claim, Id id) {
  for (const auto& t : claim.tokens) claims_.emplace(t, id);
  aloneHeld_ = aloneHeld_ || claim.alone;
  ++holders_;
}

void PipeWindow::release(const Claim& claim) {
  for (const auto& t : claim.tokens) claims_.erase(t);
  if (claim.alone) aloneHeld_ = false;
  --holders_;
}

void PipeWindow::send(Id id, Entry& entry, Clock::time_point now) {
  if (entry.copies == 0) {
    entry.deadline = now + timeout_;
    entry.wait = firstWait_;
    ++inFlight_;
  } else {
    entry.wait *= 2;
    if (now >= lastCut_ + firstWait_) {  // a loss: fewer in flight
      limit_ = std::max(1.0, std::floor(limit_ / 2));
      fastGrowth_ = limit_;
      lastCut_ = now;
    }
  }
  ++entry.copies;
  entry.lastSend = now;
  entry.nextSend = std::min(entry.deadline, now + entry.wait);
  timers_.push(Timer{entry.nextSend, id});
}

// Lines are first sent in their order, so no line's deadline is later than that of a line after
// it, and lines sent together share one: when any has passed, so has the first unanswered
// line's, and that line is the one to name. The timers of one deadline pop in no set order.
PipeWindow::Expired PipeWindow::firstUnanswered() const {
  const auto entry =
      std::find_if(queue_.begin(), queue_.end(), [](const Entry& e) { return !e.answered; });
  return Expired{entry->request, entry->line};
}

PipeWindow::Due PipeWindow::due(Clock::time_point now) {
  Due due;
  while (!timers_.empty() && timers_.top().when <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    if (Entry* entry = inFlight(timer.id); entry != nullptr && entry->nextSend == timer.when) {
      if (now >= entry->deadline) {
        due.expired = firstUnanswered();
        return due;
      }
      send(timer.id, *entry, now);
      due.sends.push_back(Send{&entry->request, entry->line, socketOf(timer.id)});
      continue;
    }
    if (const auto it = lingering_.find(timer.id);
        it != lingering_.end() && it->second.until == timer.when) {
      release(it->second.claim);
      lingering_.erase(it);
    }
  }
  while (nextUnsent_ < firstId_ + queue_.size() && static_cast<double>(inFlight_) < limit_) {
    Entry& entry = queue_[nextUnsent_ - firstId_];
    if (!claimIsFree(entry.claim)) break;  // it waits, and every later line with it
    hold(entry.claim, nextUnsent_);
    send(nextUnsent_, entry, now);
    due.sends.push_back(Send{&entry.request, entry.line, socketOf(nextUnsent_)});
    ++nextUnsent_;
  }
  return due;
}

void PipeWindow::answer(Id id, Entry& entry, std::string_view reply) {
  entry.answered = true;
  entry.reply = reply;
  --inFlight_;
  if (entry.copies == 1) {
    const double growth = limit_ < fastGrowth_ ? 1.0 : 1.0 / limit_;
    limit_ = std::min(static_cast<double>(window_), limit_ + growth);
    release(entry.claim);
    return;
  }
  // Other copies may still be answered: their replies must find this claim, not a later one.
  Lingering late{entry.request, std::move(entry.claim), entry.copies - 1,
                 entry.lastSend + timeout_};
  timers_.push(Timer{late.until, id});
  lingering_.emplace(id, std::move(late));
}

// A token held by a request of another socket is passed over: another token of the datagram
// may still be held on this one.
PipeWindow::Taken PipeWindow::take(std::string_view datagram, std::size_t socket) {
  for (const auto& t : tokensOf(datagram)) {
    const auto holder = claims_.find(t);
    if (holder == claims_.end()) continue;
    const Id id = holder->second;
    if (socketOf(id) != socket) continue;
    if (Entry* entry = inFlight(id); entry != nullptr && answers(entry->request, datagram)) {
      answer(id, *entry, datagram);
      return Taken::reply;
    }
    const auto late = lingering_.find(id);
    if (late != lingering_.end() && answers(late->second.request, datagram)) {
      if (--late->second.outstanding == 0) {
        release(late->second.claim);
        lingering_.erase(late);
      }
      return Taken::lateReply;
    }
  }
  return Taken::other;
}

std::optional<std::string> PipeWindow::nextReply() {
  if (queue_.empty() || !queue_.front().answered) return std::nullopt;
  std::string reply = std::move(queue_.front().reply);
  queue_.pop_front();
  ++firstId_;
  return reply;
}

std::optional<PipeWindow::Clock::time_point> PipeWindow::nextWake() {
  // Stale timers at the top would wake the caller for nothing: drop them first.
  while (!timers_.empty()) {
    const Timer& timer = timers_.top();
    const Entry* entry = inFlight(timer.id);
    const bool live = entry != nullptr ? entry->nextSend == timer.when
                                       : (lingering_.contains(timer.id) &&
                                          lingering_.at(timer.id).until == timer.when);
    if (live) return timer.when;
    timers_.pop();
  }
  return std::nullopt;
}
