// The datagrams one batch of requests sends, queued in the order one-at-a-time handling would
// send them: each reply, and after an insertion's acknowledgement its set notices. Nothing goes
// out while the batch is handled; the request loop sends it all once the batch's log lines are
// written. Used only on the request loop's thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint.h"
#include "record_store.h"

namespace ledger {

class UdpSocket;

class SendBatch {
 public:
  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues `payload` (copied) for `to`, which is borrowed and must stay valid until the batch is
  // cleared.
  void addReply(std::string_view payload, const Endpoint& to);

  // Queues `notice` (copied, once) for every client whose id is below `known` except `sender`:
  // the clients known when the insertion was handled, not those that came later in the batch.
  void addNotice(std::string_view notice, ClientId sender, std::size_t known);

  // Calls send(payload, destination) for every queued datagram, in order; a notice's
  // destinations are the first `known` of `clients`, by id.
  template <class Send>
  void forEach(std::span<const Endpoint> clients, Send&& send) const;

  bool empty() const { return entries_.empty(); }

  // Forgets every datagram and keeps the capacity, so that a warm batch allocates nothing.
  void clear();

 private:
  struct Entry {
    std::size_t offset;  // of the payload in payloads_
    std::size_t length;
    const Endpoint* to;  // a reply's destination; nullptr for a notice
    ClientId sender;     // a notice: the client it is not sent to
    std::size_t known;   // a notice: how many clients were known
  };

  std::string payloads_;
  std::vector<Entry> entries_;
};

template <class Send>
void SendBatch::forEach(std::span<const Endpoint> clients, Send&& send) const {
  for (const Entry& entry : entries_) {
    const std::string_view payload(payloads_.data() + entry.offset, entry.length);
    if (entry.to != nullptr) {
      send(payload, *entry.to);
      continue;
    }
    for (std::size_t id = 0; id < entry.known; ++id) {
      if (id != entry.sender) send(payload, clients[id]);
    }
  }
}

// Sends every datagram of `batch` through `conn`, in order, 64 to a sendmmsg. Failures are
// ignored: a datagram that cannot be sent is lost and the rest still go. The caller holds the
// lock that guards `clients`.
void sendAll(const UdpSocket& conn, const SendBatch& batch, std::span<const Endpoint> clients);

}  // namespace ledger
