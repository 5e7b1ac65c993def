// The workers' loop: receive a batch, handle it and write its lines under the lock of the order,
// then sync and send out of it.
#include "serve/request_loop.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "protocol/protocol.h"
#include "serve/batch_flush.h"
#include "serve/reopen_signal.h"

namespace ledger {

// What flushBatch does to the log, the lock of the order, the journal and this worker's socket,
// each counted where it happens.
struct RequestLoop::Flush {
  RequestLoop& loop;
  std::unique_lock<std::mutex>& order;
  bool ownFrame;

  void writeLines(std::string_view lines) { loop.writeLogLines(lines); }
  void leaveOrder() { order.unlock(); }
  Result<void> syncJournal(std::uint64_t frame) {
    auto synced = loop.state_.journal->syncThrough(frame);
    if (synced && ownFrame) ++loop.counters_.journalSyncs;
    return synced;
  }
  void sendDatagrams(const Datagrams& datagrams) { loop.sendOutput(datagrams); }
};

RequestLoop::RequestLoop(std::size_t index, BorrowedState state, Crew& crew)
    : index_(index),
      state_(state),
      crew_(crew),
      conn_(state.sockets[index]),
      counters_(crew.counters[index]),
      handler_(state.messages, state.clients, crew.handling, crew.counters[index],
               state.journal ? Journaling::on : Journaling::off, state.logDetail) {
  if (state.screen && state.screen->own().needsDestinations()) incoming_.keepDestinations();
}

// Each datagram is parsed here once, out of the lock, for the prefetch and the handler alike. A
// datagram too long to be handled is not parsed.
void RequestLoop::parseBatch(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!incoming_.tooLong(i)) requests_[i] = parseRequest(incoming_.payload(i));
  }
}

// A batch is whatever was queued when the worker came round: one datagram under light load (so a
// lone request waits for nothing), up to 64 under heavy load (so that the log writes, the
// receive and the send are shared by all of them). Each datagram is handled exactly as it would
// be alone; a receive failure is logged at its place. Every line of the batch is on the console
// and in log.txt before any of its datagrams is sent, so a client holding its reply finds its
// request's lines in the log; and no line waits for later input. With a journal, every insertion
// handled up to the batch's end is on disk before any of its datagrams is sent (one write for the
// batch, one sync for as many batches as were written meanwhile), so a datagram never tells of a
// record a crash could lose.
bool RequestLoop::serveBatch() {
  if (crew_.stopping.load()) return false;
  if (index_ == 0) {
    reopenLogIfAsked();
    if (state_.heartbeat) beatIfDue();
  }
  handler_.startBatch();
  waits_.clear();
  const auto received = conn_.receive(incoming_, reports_);
  if (crew_.stopping.load()) return false;
  if (received) parseBatch(*received);
  std::unique_lock order(state_.mutex);
  const Handled handled = handleUnderLock(received);
  if (handled.failure) {
    if (!handler_.output().lines.empty()) writeLogLines(handler_.output().lines);
    order.unlock();
    return journalFailed(*handled.failure);
  }
  Flush effects{*this, order, handled.ownFrame};
  const auto flushed = flushBatch(handler_.output(), handled.frame, effects);
  if (!flushed) return journalFailed(flushed.error());
  return true;
}

// Everything that reads or changes what the workers share, for one batch, in one hold of the
// lock (the caller's): so the batches are handled one after another, in one order, whichever
// worker took each, and their lines follow that order in the log.
RequestLoop::Handled RequestLoop::handleUnderLock(const Result<std::size_t>& received) {
  Handled handled;
  if (crew_.order) ticket_ = crew_.order->nextTicket();
  appendIgnoredSummaryIfDue();
  if (!received) {
    handler_.receiveFailed(received.error().text);
  } else {
    // The reports were read before the datagrams behind them: their clients leave first.
    for (const Endpoint& gone : reports_.unreachable()) handler_.portUnreachable(gone);
    reports_.clear();
    bool accepts = true;
    if (state_.journal) {
      auto room = state_.journal->makeRoomForBatch(
          state_.messages, [&](const std::string& line) { handler_.addLine(line); });
      if (room) {
        handler_.refuseInsertions(!*room);
      } else {
        handled.failure = room.error();
        accepts = false;
      }
    }
    if (accepts) handleDatagrams(*received);
  }
  const BatchOutput& output = handler_.output();
  hasNotices_ = false;
  if (crew_.order) {
    output.datagrams.forEach([&](std::string_view, const Recipients& to) {
      hasNotices_ = hasNotices_ || to.address == nullptr;
      forEachRecipient(
          to, [&](const Endpoint&, ClientId id) { crew_.order->queued(id, ticket_, waits_); });
    });
  }
  if (state_.journal && !handled.failure) {
    if (!output.journal.empty()) {
      if (auto frame = state_.journal->append(output.journal); frame) {
        handled.ownFrame = true;
      } else {
        handled.failure = frame.error();
      }
    }
    // The journal's upkeep (a compaction when due) at this point of the order, so that its
    // child's copy of the records is the one the order has reached.
    if (!handled.failure && (!output.lines.empty() || !output.datagrams.empty())) {
      auto maintained = state_.journal->maintain(
          state_.messages, [&](const std::string& line) { handler_.addLine(line); });
      if (!maintained) handled.failure = maintained.error();
    }
    handled.frame = state_.journal->lastFrame();
  }
  return handled;
}

// At a million keys every record a request touches is a cache miss; taking the misses of a
// whole batch at once lets them overlap instead of paying for them one after another. A lone
// datagram gains nothing from the prefetch.
void RequestLoop::handleDatagrams(std::size_t count) {
  if (count > 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (incoming_.tooLong(i)) continue;
      const RequestForm form = requests_[i].form;
      if (form == RequestForm::retrieval || form == RequestForm::insertion) {
        state_.messages.prefetch(requests_[i].key);
      }
    }
  }
  counters_.datagramsReceived += count;
  for (std::size_t i = 0; i < count; ++i) {
    if (const Ignored why = screened(i); why != Ignored::no) {
      crew_.ignored.count(why, incoming_.from(i));  // no reply, no registration, no line
      countIgnored(why);
    } else if (incoming_.tooLong(i)) {
      handler_.receiveFailed("message too long");
    } else {
      counters_.bytesReceived += incoming_.payload(i).size();
      handler_.handle(requests_[i], incoming_.from(i));
    }
  }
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

// The clock is read only while ignored datagrams wait to be told, so a worker that ignores
// nothing makes no call for it (and this one is served without entering the kernel).
void RequestLoop::appendIgnoredSummaryIfDue() {
  if (!crew_.ignored.pending()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  summaryLine_.clear();
  if (crew_.ignored.appendIfDue(std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000,
                                summaryLine_)) {
    handler_.addLines(summaryLine_);
  }
}

// Under the lock of the order. Once the server stops, only its last line is written.
void RequestLoop::writeLogLines(std::string_view lines, bool evenStopping) {
  if (!evenStopping && crew_.stopping.load()) return;
  writeLines(state_.log, lines);
  counters_.logBytes += lines.size();
}

// The reports read by the sends are kept for the next turn, whose receive hands them over first.
// With several workers, a client's datagrams go out in the order they were queued for it (see
// send_order.h). A batch of replies waits until every batch before it that queued to its clients
// has sent to them (a batch of replies to its own worker's clients never waits), then sends as
// one worker does. A batch with set notices, which go to every client, is sent client by client.
void RequestLoop::sendOutput(const Datagrams& datagrams) {
  DatagramSender sender(conn_, reports_);
  SendOrder* const order = crew_.order.get();
  if (order) {
    if (hasNotices_) return sendByClient(datagrams, sender);
    for (const SlotWait& wait : waits_) order->await(wait);
    if (order->stopped()) return;
  }
  datagrams.forEach([&](std::string_view text, const Recipients& to) {
    forEachRecipient(to, [&](const Endpoint& address, ClientId) {
      countSent(text, to.address == nullptr);
      sender.send(text, address);
    });
  });
  sender.flush();
  if (order) {
    for (const SlotWait& wait : waits_) order->sent(wait.id, ticket_);
  }
}

// Sent as one sendmmsg, a batch of notices would hold every other worker's next batch of notices
// until all of it is out, and the workers would send one at a time. So the datagrams are sent
// grouped by client, the clients in the order of their ids (each client's datagrams still in the
// order queued), a few clients to a sendmmsg, each group's clients told sent as soon as its call
// returns: the next batch follows this one from client to client, and the workers send at once.
void RequestLoop::sendByClient(const Datagrams& datagrams, DatagramSender& sender) {
  SendOrder& order = *crew_.order;
  std::sort(waits_.begin(), waits_.end(),
            [](const SlotWait& a, const SlotWait& b) { return a.id < b.id; });
  for (std::size_t g = 0; g < waits_.size(); ++g) {
    if (waits_[g].id >= groupOf_.size()) groupOf_.resize(waits_[g].id + 1, 0);
    groupOf_[waits_[g].id] = static_cast<std::uint32_t>(g);
  }
  // A counting sort by client: groupStart_[g] is where client g's datagrams begin in grouped_.
  groupStart_.assign(waits_.size() + 1, 0);
  datagrams.forEach([&](std::string_view, const Recipients& to) {
    forEachRecipient(to, [&](const Endpoint&, ClientId id) { ++groupStart_[groupOf_[id] + 1]; });
  });
  for (std::size_t g = 1; g < groupStart_.size(); ++g) groupStart_[g] += groupStart_[g - 1];
  grouped_.resize(groupStart_.back());
  cursor_.assign(groupStart_.begin(), groupStart_.end() - 1);
  datagrams.forEach([&](std::string_view text, const Recipients& to) {
    forEachRecipient(to, [&](const Endpoint& address, ClientId id) {
      grouped_[cursor_[groupOf_[id]]++] = Outgoing{text, &address, to.address == nullptr};
    });
  });
  std::size_t unsent = 0;  // the first group not yet told sent
  std::size_t queued = 0;  // datagrams queued since the last flush
  const auto flushThrough = [&](std::size_t end) {
    sender.flush();
    for (; unsent < end; ++unsent) order.sent(waits_[unsent].id, ticket_);
    queued = 0;
  };
  for (std::size_t g = 0; g < waits_.size(); ++g) {
    if (!order.ready(waits_[g])) {
      flushThrough(g);
      order.await(waits_[g]);
      if (order.stopped()) return;
    }
    for (std::size_t i = groupStart_[g]; i < groupStart_[g + 1]; ++i) {
      countSent(grouped_[i].text, grouped_[i].notice);
      sender.send(grouped_[i].text, *grouped_[i].to);
      ++queued;
    }
    if (queued >= kClientGroupDatagrams) flushThrough(g + 1);
  }
  flushThrough(waits_.size());
}

void RequestLoop::countSent(std::string_view text, bool notice) {
  ++counters_.datagramsSent;
  counters_.bytesSent += text.size();
  if (notice) ++counters_.noticesSent;
}

// One line outside the batches' lines, in the order, counted with them.
void RequestLoop::logEvent(std::string_view line, bool evenStopping) {
  std::string text(line);
  text += '\n';
  const std::lock_guard lock(state_.mutex);
  writeLogLines(text, evenStopping);
}

// One clock read per batch, from memory; the beat itself is at most a few calls a second.
void RequestLoop::beatIfDue() {
  const MonotonicTime now = monotonicNow();
  if (!state_.heartbeat->due(now)) return;
  const Counters total = sumOf(crew_.counters);
  state_.heartbeat->beat(
      now, total, [&] { return readings(); }, [&](std::string_view line) { logEvent(line); });
}

MetricsReadings RequestLoop::readings() const {
  MetricsReadings values;
  {
    const std::lock_guard lock(state_.mutex);
    values.records = state_.messages.messages().size();
    values.recordBytes = state_.messages.textBytes();
    values.clients = state_.clients.size();
    if (state_.journal) {
      values.journal =
          MetricsReadings::Journal{state_.journal->size(), state_.journal->compactions()};
    }
  }
  for (const UdpSocket& socket : state_.sockets) {
    if (const auto drops = socket.kernelDrops()) {
      values.kernelDrops = values.kernelDrops.value_or(0) + *drops;
    }
  }
  return values;
}

// Every line of the batches before is in the old file; every later one goes to the new.
void RequestLoop::reopenLogIfAsked() {
  if (!takeReopenRequest()) return;
  const std::lock_guard lock(state_.mutex);
  if (auto reopened = state_.log.reopen(); !reopened) {
    writeLogLines("Failed to reopen log.txt: " + reopened.error().text + "\n");
  }
}

// The first worker to fail stops them all: no batch is sent from now on whose sync did not
// succeed, the file is cut back to what was synced, the failure is the last line, and every
// receive is ended so that each worker returns.
bool RequestLoop::journalFailed(const Error& error) {
  if (crew_.stopping.exchange(true)) return false;
  if (crew_.order) crew_.order->stop();
  {
    const std::lock_guard lock(state_.mutex);
    state_.journal->cutBack();
  }
  logEvent("Failed to write journal " + state_.journal->path() + ": " + error.text, true);
  for (const UdpSocket& socket : state_.sockets) socket.stopReceiving();
  return false;
}

int runRequestLoop(BorrowedState state) {
  const std::size_t workers = state.sockets.size();
  Crew crew(workers, state.clients.maxClients());
  std::vector<std::unique_ptr<RequestLoop>> loops;
  for (std::size_t i = 0; i < workers; ++i) {
    loops.push_back(std::make_unique<RequestLoop>(i, state, crew));
  }
  // The other workers take no signal: SIGUSR1 and SIGHUP must interrupt the first one's
  // receive, which reopens the log.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  std::vector<std::thread> threads;
  std::string failure;
  for (std::size_t i = 1; i < workers && failure.empty(); ++i) {
    try {
      threads.emplace_back([&loop = *loops[i]] { loop.run(); });
    } catch (const std::system_error& e) {
      failure = e.what();
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  int status = 1;
  if (failure.empty()) {
    status = loops[0]->run();
  } else {
    log_output(state.log, "Failed to start the workers: " + failure);
    crew.stopping.store(true);
    for (const UdpSocket& socket : state.sockets) socket.stopReceiving();
  }
  for (std::thread& thread : threads) thread.join();
  return status;
}

}  // namespace ledger
