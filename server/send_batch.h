// The datagrams one batch of requests sends, queued in the order one-at-a-time handling would
// send them: each reply, and after an insertion's acknowledgement its set notices. Nothing goes
// out while the batch is handled; the request loop sends it all once the batch's log lines are
// written. Used only on the request loop's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint.h"
#include "record_store.h"

namespace ledger {

class ReceiveBatch;
class UdpSocket;

// The joining stamp of a free slot of the client table: later than any notice.
inline constexpr std::uint64_t kNeverJoined = ~std::uint64_t{0};

// A client forgotten while a batch was handled, kept until the batch is sent for the notices
// queued while it was known.
struct DepartedClient {
  Endpoint address;
  ClientId id;
  std::uint64_t joined;  // the table's stamp when it joined, and when it left
  std::uint64_t left;
};

// Where the notices of a batch go, as the client table stands when the batch is sent: a notice
// queued at stamp S goes to every client that had joined by S and had not left by then.
struct NoticeTargets {
  std::span<const Endpoint> addresses;    // by ClientId
  std::span<const std::uint64_t> joined;  // by ClientId; kNeverJoined for a free slot
  std::span<const DepartedClient> departed;
};

class SendBatch {
 public:
  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues `payload` (copied) for `to`, which is borrowed and must stay valid until the batch is
  // cleared.
  void addReply(std::string_view payload, const Endpoint& to);

  // Queues `notice` (copied, once) for every client known at the table's stamp `known` except
  // `sender`: the clients known when the insertion was handled, not those that came later in the
  // batch, and those forgotten later in the batch too.
  void addNotice(std::string_view notice, ClientId sender, std::uint64_t known);

  // Calls send(payload, destination) for every queued datagram, in order; a notice's
  // destinations are those of `clients` known at its stamp.
  template <class Send>
  void forEach(const NoticeTargets& clients, Send&& send) const;

  bool empty() const { return entries_.empty(); }

  // Forgets every datagram and keeps the capacity, so that a warm batch allocates nothing.
  void clear();

 private:
  struct Entry {
    std::size_t offset;  // of the payload in payloads_
    std::size_t length;
    const Endpoint* to;   // a reply's destination; nullptr for a notice
    ClientId sender;      // a notice: the client it is not sent to
    std::uint64_t known;  // a notice: the client table's stamp when it was queued
  };

  std::string payloads_;
  std::vector<Entry> entries_;
};

// A notice goes to the clients known when it was queued in the order of their ids, as it would
// have been sent then: a client forgotten since is met at its old id. At most one client held
// an id at any one stamp, so the one known then is either the id's client now or one of those
// forgotten during the batch (there are seldom any, and then few).
template <class Send>
void SendBatch::forEach(const NoticeTargets& clients, Send&& send) const {
  std::vector<const DepartedClient*> departed;
  if (!clients.departed.empty()) {
    for (const DepartedClient& gone : clients.departed) departed.push_back(&gone);
    std::stable_sort(
        departed.begin(), departed.end(),
        [](const DepartedClient* a, const DepartedClient* b) { return a->id < b->id; });
  }
  const auto knownThen = [](const DepartedClient& gone, std::uint64_t stamp) {
    return gone.joined <= stamp && stamp < gone.left;
  };
  for (const Entry& entry : entries_) {
    const std::string_view payload(payloads_.data() + entry.offset, entry.length);
    if (entry.to != nullptr) {
      send(payload, *entry.to);
      continue;
    }
    auto next = departed.begin();
    for (std::size_t id = 0; id < clients.addresses.size(); ++id) {
      for (; next != departed.end() && (*next)->id == id; ++next) {
        if (id != entry.sender && knownThen(**next, entry.known)) send(payload, (*next)->address);
      }
      if (id != entry.sender && clients.joined[id] <= entry.known)
        send(payload, clients.addresses[id]);
    }
  }
}

// What a batch sent, for the counters.
struct SendTotals {
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
};

// Sends every datagram of `batch` through `conn`, in order, 64 to a sendmmsg. Failures are
// ignored: a datagram that cannot be sent is lost and the rest still go; the reports of closed
// ports read meanwhile are kept in `reports`. The caller holds the lock that guards the client
// table `clients` describes. Gives the datagrams handed to the system, and their bytes.
SendTotals sendAll(const UdpSocket& conn, const SendBatch& batch, const NoticeTargets& clients,
                   ReceiveBatch& reports);

}  // namespace ledger
