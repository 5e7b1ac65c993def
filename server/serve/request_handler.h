// The work for each datagram of a batch, with no descriptor in sight: the sender registered, the
// request answered against the store, its log lines appended to the batch's lines and its reply
// and set notices queued in the batch's datagrams, all in the order one-at-a-time handling gives.
// The request loop writes and sends what a batch produced; tests and fuzzers read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "journal/journal_batch.h"
#include "log/log_detail.h"
#include "net/endpoint.h"
#include "ops/server_counters.h"
#include "protocol/protocol.h"
#include "serve/client_registry.h"
#include "serve/send_batch.h"
#include "store/record_store.h"

namespace ledger {

// A batch's datagrams: each reply to its sender, each set notice to its audience.
using Datagrams = SendBatch<Recipients>;

// What one batch produced, to be written and sent when the batch is done.
struct BatchOutput {
  std::string lines;     // every log line of the batch, each ending in "\n", in order
  Datagrams datagrams;   // every datagram of the batch, in sending order
  JournalBatch journal;  // with a journal: the batch's insertions

  void clear() {
    lines.clear();
    datagrams.clear();
    journal.clear();
  }
};

// Calls send(text, address, id) for every datagram of `datagrams`, in sending order, a notice's
// addresses those of the clients known when it was queued. Takes no lock: a notice carries its
// audience.
template <class Send>
void forEachDatagram(const Datagrams& datagrams, Send&& send) {
  datagrams.forEach([&](std::string_view text, const Recipients& to) {
    forEachRecipient(to, [&](const Endpoint& address, ClientId id) { send(text, address, id); });
  });
}

// Queues in `batch` the set notice for `key`, for every client known now except `senderAddr`;
// the batch is sent (failures ignored, nothing logged) after the batch's log lines are written.
// The caller holds the lock that guards `clients`, and lends `broadcastMsg` and `senderIp` (for
// the sender's IP text) so that the notice reuses its buffers across insertions.
void broadcast_message(Datagrams& batch, ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg, std::string& senderIp);

// What the handlers of every worker share besides the store and the client table, guarded by the
// same lock (`mutex`).
struct SharedHandling {
  // The store's bound refused the last insertion that needed room (see RequestHandler).
  bool storeRefusing = false;
};

// Whether a handler adds every insertion the store takes to its batch's journal entries.
enum class Journaling : bool { off, on };

// Handles a batch's datagrams one at a time, on its worker's thread, into output().
//
// Invariants:
// - output() holds what was handled since the last startBatch(), in handling order: every log
//   line; every request's one reply, an insertion's set notices right after its reply; with
//   Journaling::on, one journal entry per insertion the store took and none for a refused one.
// - A record is journaled only after the store took it, so the journal and the store agree on
//   every insertion; the loop syncs the batch's entries before any of its datagrams is sent.
// - Every call but output() and startBatch() is made under the lock that guards the store, the
//   client table and `shared` (`mutex`, held by the worker around the whole batch); the output
//   and the counters are the worker's own.
// - The store, the client table, `shared` and the counters outlive the handler. The buffers
//   (sender's texts, reply, notice, the batch's) keep their capacity between batches, so that a
//   warm batch of retrievals and fitting overwrites allocates nothing.
// - shared_.storeRefusing: the store's bound refused the last insertion that needed room, in
//   whichever worker. Its line
//   ("Store full, ...") is written when it becomes true, and "Store has room again, ..." when a
//   later insertion that needed room (a new key, a longer value) is taken, each after the
//   request's own lines; refusals in between add no line beyond those of LogDetail::all.
class RequestHandler {
 public:
  // Requests, forgotten clients and receive failures are counted in `counters` (the worker's).
  // With LogDetail::events no line of a request's own is built (see log_detail.h).
  RequestHandler(RecordStore& messages, ClientRegistry& clients, SharedHandling& shared,
                 WorkerCounters& counters, Journaling journaling, LogDetail detail)
      : messages_(messages),
        clients_(clients),
        shared_(shared),
        counters_(counters),
        journaling_(journaling == Journaling::on),
        requestLines_(detail == LogDetail::all) {}

  // Registers the sender, logs the request, answers it and logs the form's own line; an
  // insertion instead has its acknowledgement and then its set notices queued. `remoteAddr` is
  // borrowed until the batch is sent; the request's bytes are copied.
  void handle(const ParsedRequest& request, const Endpoint& remoteAddr);

  // Logs a datagram that could not be received, at its place in the batch; it registers nobody
  // and gets no reply.
  void receiveFailed(std::string_view error);

  // The system reported `address`'s port closed: the client there, if one is known, is
  // forgotten and logged as disconnected. It gets none of the notices queued after this.
  void portUnreachable(const Endpoint& address);

  // For the batch about to be handled: whether the journal has no room, so that every insertion
  // is refused ("ERROR: Journal full, ...", with LogDetail::all logged like a retrieval's reply;
  // nothing stored, journaled or broadcast) while every other form goes on.
  void refuseInsertions(bool refuse) { refusingInsertions_ = refuse; }

  // A line that is no request's, logged at this point of the batch: `line` without its "\n", or
  // `lines`, whole lines.
  void addLine(std::string_view line) {
    output_.lines += line;
    output_.lines += '\n';
  }
  void addLines(std::string_view lines) { output_.lines += lines; }

  const BatchOutput& output() const { return output_; }
  // Forgets the last batch's lines and datagrams once they are written and sent.
  void startBatch();

 private:
  ClientId registerSender(const Endpoint& remoteAddr);
  // One per form: each queues its reply to `remoteAddr`, counts it and logs its line.
  void sendHelp(const Endpoint& remoteAddr);
  void sendVersion(const Endpoint& remoteAddr);
  void refuseVersion(const Endpoint& remoteAddr);
  void retrieve(std::string_view query, const Endpoint& remoteAddr);
  void insert(std::string_view key, std::string_view value, ClientId sender,
              const Endpoint& remoteAddr);
  void queueRefusal(const FramedReply& refusal, std::string_view key, const Endpoint& remoteAddr);
  void logLine(std::string_view prefix, std::string_view separator = {},
               std::string_view networkText = {});
  void logDisconnected(std::string_view reason);

  RecordStore& messages_;
  ClientRegistry& clients_;
  SharedHandling& shared_;
  WorkerCounters& counters_;
  const bool journaling_;
  const bool requestLines_;          // LogDetail::all
  bool refusingInsertions_ = false;  // for the batch being handled
  ClientId senderId_ = 0;            // the id of the sender being handled
  std::string senderText_;           // the address text of the sender being handled
  std::string reply_;                // the reply being built
  std::string broadcastMsg_;         // the set notice being built
  std::string senderIp_;             // its sender's IP text
  BatchOutput output_;
};

}  // namespace ledger
