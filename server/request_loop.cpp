// The request loop: receive a batch, hand each datagram to the handler, flush the batch.
#include "request_loop.h"

#include "protocol.h"
#include "reopen_signal.h"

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
  handler_.startBatch();
  const auto received = state_.conn.receive(incoming_, reports_);
  if (!received) {
    handler_.receiveFailed(received.error().text);
  } else {
    // The reports were read before the datagrams behind them: their clients leave first.
    for (const Endpoint& gone : reports_.unreachable()) handler_.portUnreachable(gone);
    reports_.clear();
    prefetchRecords(*received);
    for (std::size_t i = 0; i < *received; ++i) {
      if (incoming_.tooLong(i)) {
        handler_.receiveFailed("message too long");
      } else {
        handler_.handle(incoming_.payload(i), incoming_.from(i));
      }
    }
  }
  const BatchOutput& output = handler_.output();
  if (output.lines.empty()) return true;  // interrupted by a signal, or reports of nobody known
  writeLines(state_.log, output.lines);
  if (state_.journal && !output.journal.empty()) {
    if (auto c = state_.journal->commit(output.journal); !c) return journalFailed(c.error());
  }
  sendOutput();
  if (state_.journal) {
    auto m = state_.journal->maintain(
        state_.messages, [&](const std::string& line) { log_output(state_.log, line); });
    if (!m) return journalFailed(m.error());
  }
  return true;
}

// The reports read by the sends are kept for the next turn, whose receive hands them over first.
void RequestLoop::sendOutput() {
  DatagramSender sender(state_.conn, reports_);
  const std::lock_guard lock(state_.mutex);
  forEachDatagram(handler_.output().datagrams, state_.clients,
                  [&](std::string_view text, const Endpoint& to) { sender.send(text, to); });
  sender.flush();
}

// Every line of the batches before is in the old file; every later one goes to the new.
void RequestLoop::reopenLogIfAsked() {
  if (!takeReopenRequest()) return;
  if (auto reopened = state_.log.reopen(); !reopened) {
    log_output(state_.log, "Failed to reopen log.txt: " + reopened.error().text);
  }
}

bool RequestLoop::journalFailed(const Error& error) {
  log_output(state_.log, "Failed to write journal " + state_.journal->path() + ": " + error.text);
  return false;
}

int runRequestLoop(ServerState state) {
  RequestLoop loop(state);
  return loop.run();
}

}  // namespace ledger
