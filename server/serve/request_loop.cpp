// The request loop: receive a batch, hand each datagram to the handler, flush the batch.
#include "serve/request_loop.h"

#include <time.h>

#include <algorithm>

#include "protocol/protocol.h"
#include "serve/reopen_signal.h"

namespace ledger {

// At a million keys every record a request touches is a cache miss; taking the misses of a
// whole batch at once lets them overlap instead of paying for them one after another. A lone
// datagram gains nothing from it. The key is the text before the first "=" (the whole text of a
// retrieval); a prefetch for a request that turns out to be another form is harmless.
void RequestLoop::prefetchRecords(std::size_t count) const {
  if (count < 2) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (!incoming_.tooLong(i)) state_.messages.prefetch(splitInsertion(incoming_.payload(i)).key);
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
    prefetchRecords(*received);
    counters_.datagramsReceived += *received;
    for (std::size_t i = 0; i < *received; ++i) {
      if (const Ignored why = screened(i); why != Ignored::no) {
        ignored_.count(why, incoming_.from(i));  // no reply, no registration, no line
        countIgnored(why);
      } else if (incoming_.tooLong(i)) {
        handler_.receiveFailed("message too long");
      } else {
        counters_.bytesReceived += incoming_.payload(i).size();
        handler_.handle(incoming_.payload(i), incoming_.from(i));
      }
    }
  }
  const BatchOutput& output = handler_.output();
  // Nothing: interrupted by a signal, the receive timeout, or reports of nobody known. With
  // "-l events" a batch may have datagrams and no line: it writes nothing.
  if (output.lines.empty() && output.datagrams.empty()) return true;
  if (!output.lines.empty()) {
    writeLines(state_.log, output.lines);
    counters_.logBytes += output.lines.size();
  }
  if (state_.journal && !output.journal.empty()) {
    if (auto c = state_.journal->commit(output.journal); !c) return journalFailed(c.error());
    ++counters_.journalSyncs;
  }
  sendOutput(counters_.requests() - requestsBefore);
  if (state_.journal) {
    auto m =
        state_.journal->maintain(state_.messages, [&](const std::string& line) { logEvent(line); });
    if (!m) return journalFailed(m.error());
  }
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
void RequestLoop::sendOutput(std::uint64_t replies) {
  DatagramSender sender(state_.conn, reports_);
  std::uint64_t datagrams = 0;
  {
    const std::lock_guard lock(state_.mutex);
    forEachDatagram(handler_.output().datagrams, state_.clients,
                    [&](std::string_view text, const Endpoint& to) {
                      ++datagrams;
                      counters_.bytesSent += text.size();
                      sender.send(text, to);
                    });
    sender.flush();
  }
  counters_.datagramsSent += datagrams;
  counters_.noticesSent += datagrams - std::min(replies, datagrams);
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

int runRequestLoop(ServerState state) {
  RequestLoop loop(state);
  return loop.run();
}

}  // namespace ledger
