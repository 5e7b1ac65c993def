// The request loop: receive a batch, hand each datagram to the handler, flush the batch.
#include "serve/request_loop.h"

#include <time.h>

#include <algorithm>

#include "protocol/protocol.h"
#include "serve/batch_flush.h"
#include "serve/reopen_signal.h"

namespace ledger {

// What flushBatch does to this loop's log, journal and socket, each counted where it happens;
// `replies` is the batch's count of requests, each answered by one datagram.
struct RequestLoop::Flush {
  RequestLoop& loop;
  std::uint64_t replies;

  void writeLines(std::string_view lines) {
    ledger::writeLines(loop.state_.log, lines);
    loop.counters_.logBytes += lines.size();
  }
  Result<void> commitJournal(const JournalBatch& entries) {
    auto committed = loop.state_.journal->commit(entries);
    if (committed) ++loop.counters_.journalSyncs;
    return committed;
  }
  void sendDatagrams(const Datagrams& datagrams) { loop.sendOutput(datagrams, replies); }
  Result<void> maintainJournal() {
    return loop.state_.journal->maintain(loop.state_.messages,
                                         [&](const std::string& line) { loop.logEvent(line); });
  }
};

// Each datagram is parsed here once, for the prefetch and the handler alike. At a million keys
// every record a request touches is a cache miss; taking the misses of a whole batch at once lets
// them overlap instead of paying for them one after another. A lone datagram gains nothing from
// the prefetch. A datagram too long to be handled is not parsed.
void RequestLoop::parseBatch(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (incoming_.tooLong(i)) continue;
    requests_[i] = parseRequest(incoming_.payload(i));
    const RequestForm form = requests_[i].form;
    if (count > 1 && (form == RequestForm::retrieval || form == RequestForm::insertion)) {
      state_.messages.prefetch(requests_[i].key);
    }
  }
}

// A batch is whatever was queued when the loop came round: one datagram under light load (so a
// lone request waits for nothing), up to 64 under heavy load (so that the log writes, the
// receive and the send are shared by all of them). Each datagram is handled exactly as it would
// be alone; a receive failure is logged at its place. Every line of the batch is on the console
// and in log.txt before any of its datagrams is sent, so a client holding its reply finds its
// request's lines in the log; and no line waits for later input. With a journal, the batch's
// insertions are on disk before any of its datagrams is sent (one write and one sync for the
// whole batch), so an acknowledgement is never of a record a crash could lose.
bool RequestLoop::serveBatch() {
  reopenLogIfAsked();
  if (state_.heartbeat) beatIfDue();
  handler_.startBatch();
  const std::uint64_t requestsBefore = counters_.requests();
  const auto received = state_.conn.receive(incoming_, reports_);
  writeIgnoredSummaryIfDue();
  if (!received) {
    handler_.receiveFailed(received.error().text);
  } else {
    // The reports were read before the datagrams behind them: their clients leave first.
    for (const Endpoint& gone : reports_.unreachable()) handler_.portUnreachable(gone);
    reports_.clear();
    if (state_.journal) {
      auto accepts = state_.journal->makeRoomForBatch(
          state_.messages, [&](const std::string& line) { log_output(state_.log, line); });
      if (!accepts) return journalFailed(accepts.error());
      handler_.refuseInsertions(!*accepts);
    }
    parseBatch(*received);
    counters_.datagramsReceived += *received;
    for (std::size_t i = 0; i < *received; ++i) {
      if (const Ignored why = screened(i); why != Ignored::no) {
        ignored_.count(why, incoming_.from(i));  // no reply, no registration, no line
        countIgnored(why);
      } else if (incoming_.tooLong(i)) {
        handler_.receiveFailed("message too long");
      } else {
        counters_.bytesReceived += incoming_.payload(i).size();
        handler_.handle(requests_[i], incoming_.from(i));
      }
    }
  }
  Flush effects{*this, counters_.requests() - requestsBefore};
  const auto flushed = flushBatch(handler_.output(), state_.journal != nullptr, effects);
  if (!flushed) return journalFailed(flushed.error());
  return true;
}

// A datagram too long to be handled is judged by its sender alone.
Ignored RequestLoop::screened(std::size_t i) const {
  if (!state_.screen) return Ignored::no;
  const std::string_view payload = incoming_.tooLong(i) ? std::string_view() : incoming_.payload(i);
  return state_.screen->check(payload, incoming_.from(i), incoming_.destination(i));
}

void RequestLoop::countIgnored(Ignored why) {
  if (why == Ignored::outsideNetworks) ++counters_.ignoredOutsideNetworks;
  if (why == Ignored::ownAddress) ++counters_.ignoredOwnAddress;
  if (why == Ignored::reply) ++counters_.ignoredReplies;
}

// The clock is read only while ignored datagrams wait to be told, so a loop that ignores
// nothing makes no call for it (and this one is served without entering the kernel).
void RequestLoop::writeIgnoredSummaryIfDue() {
  if (!ignored_.pending()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  summaryLine_.clear();
  if (ignored_.appendIfDue(std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000,
                           summaryLine_)) {
    writeLines(state_.log, summaryLine_);
    counters_.logBytes += summaryLine_.size();
  }
}

// The reports read by the sends are kept for the next turn, whose receive hands them over first.
// Every request of the batch got one reply (`replies`); the other datagrams are set notices.
void RequestLoop::sendOutput(const Datagrams& datagrams, std::uint64_t replies) {
  DatagramSender sender(state_.conn, reports_);
  std::uint64_t sent = 0;
  {
    const std::lock_guard lock(state_.mutex);
    forEachDatagram(datagrams, state_.clients, [&](std::string_view payload, const Endpoint& to) {
      ++sent;
      counters_.bytesSent += payload.size();
      sender.send(payload, to);
    });
    sender.flush();
  }
  counters_.datagramsSent += sent;
  counters_.noticesSent += sent - std::min(replies, sent);
}

// One line outside the batches' lines, counted with them.
void RequestLoop::logEvent(std::string_view line) {
  log_output(state_.log, line);
  counters_.logBytes += line.size() + 1;
}

// One clock read per batch, from memory; the beat itself is at most a few calls a second.
void RequestLoop::beatIfDue() {
  const MonotonicTime now = monotonicNow();
  if (!state_.heartbeat->due(now)) return;
  state_.heartbeat->beat(
      now, counters_, [&] { return readings(); }, [&](std::string_view line) { logEvent(line); });
}

MetricsReadings RequestLoop::readings() const {
  MetricsReadings values;
  values.records = state_.messages.messages().size();
  values.recordBytes = state_.messages.textBytes();
  {
    const std::lock_guard lock(state_.mutex);
    values.clients = state_.clients.size();
  }
  if (const auto drops = state_.conn.kernelDrops()) values.kernelDrops = *drops;
  if (state_.journal) {
    values.journal =
        MetricsReadings::Journal{state_.journal->size(), state_.journal->compactions()};
  }
  return values;
}

// Every line of the batches before is in the old file; every later one goes to the new.
void RequestLoop::reopenLogIfAsked() {
  if (!takeReopenRequest()) return;
  if (auto reopened = state_.log.reopen(); !reopened) {
    logEvent("Failed to reopen log.txt: " + reopened.error().text);
  }
}

bool RequestLoop::journalFailed(const Error& error) {
  logEvent("Failed to write journal " + state_.journal->path() + ": " + error.text);
  return false;
}

int runRequestLoop(BorrowedState state) {
  RequestLoop loop(state);
  return loop.run();
}

}  // namespace ledger
