// The work for each datagram of a batch, with no descriptor in sight: the sender registered, the
// request answered against the store, its log lines appended to the batch's lines and its reply
// and set notices queued in the batch's datagrams, all in the order one-at-a-time handling gives.
// The request loop writes and sends what a batch produced; tests and fuzzers read it.
#pragma once

#include <cstdint>
#include <mutex>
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

// Calls send(text, address) for every datagram of `datagrams`, in sending order, a notice's
// addresses those of `clients` known when it was queued. The caller holds the lock that guards
// `clients`.
template <class Send>
void forEachDatagram(const Datagrams& datagrams, const ClientRegistry& clients, Send&& send) {
  const RecipientWalk walk(clients);
  datagrams.forEach([&](std::string_view text, const Recipients& to) {
    walk.forEach(to, [&](const Endpoint& address) { send(text, address); });
  });
}

// Queues in `batch` the set notice for `key`, for every client known now except `senderAddr`;
// the batch is sent (failures ignored, nothing logged) after the batch's log lines are written.
// The caller holds the lock that guards `clients`, and lends `broadcastMsg` and `senderIp` (for
// the sender's IP text) so that the notice reuses its buffers across insertions.
void broadcast_message(Datagrams& batch, const ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg, std::string& senderIp);

// The buffers for the sender's address text, the reply and the notice are allocated once and
// reused, as are the batch's, so that a warm batch of retrievals allocates nothing.
class RequestHandler {
 public:
  RequestHandler(RecordStore& messages, ClientRegistry& clients, std::mutex& mutex)
      : messages_(messages), clients_(clients), mutex_(mutex) {}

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

  // From now on every insertion is also added to the batch's journal entries.
  void keepJournal() { journaling_ = true; }

  // For the batch about to be handled: whether the journal has no room, so that every insertion
  // is refused ("ERROR: Journal full, ...", logged like a retrieval's reply; nothing stored,
  // journaled or broadcast) while every other form goes on.
  void refuseInsertions(bool refuse) { refusingInsertions_ = refuse; }
  // With LogDetail::events, no line of a request's own is built from now on (see log_detail.h).
  void setLogDetail(LogDetail detail) { requestLines_ = detail == LogDetail::all; }

  // From now on requests, forgotten clients and receive failures are counted in `counters`
  // (the request loop's), which must outlive the handler. Until then they are counted in a
  // struct of the handler's own that nothing reads.
  void countInto(Counters& counters) { counters_ = &counters; }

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
  std::mutex& mutex_;  // guards `clients_`: taken around each registration and each broadcast
  std::string senderText_;
  std::string reply_;
  std::string broadcastMsg_;
  std::string senderIp_;
  BatchOutput output_;
  bool journaling_ = false;
  bool refusingInsertions_ = false;
  bool requestLines_ = true;
  Counters uncounted_;
  Counters* counters_ = &uncounted_;
};

}  // namespace ledger
