// The table of known clients (`clients`): the addresses the server has received datagrams from,
// keyed by their address texts, at most a fixed number of them, the one heard from longest ago
// forgotten first; a client whose port is reported closed is forgotten too. Also where a set
// notice goes: every client known when it was queued but the inserting one, walked when the batch
// is sent. Used only by the request loop, under its lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/client_id.h"
#include "base/keyed_hash.h"
#include "net/endpoint.h"

namespace ledger {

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

// Who a queued datagram goes to: one address (a reply), or the audience of a set notice, every
// client known at the table's stamp `known` except `sender`.
struct Recipients {
  const Endpoint* address = nullptr;  // a reply's destination, borrowed; nullptr for a notice
  ClientId sender = 0;
  std::uint64_t known = 0;

  static Recipients one(const Endpoint& to) { return Recipients{&to, 0, 0}; }
};

inline constexpr std::size_t kDefaultMaxClients = 4096;
inline constexpr std::size_t kMaxMaxClients = 1'000'000;

// Invariants:
// - size() clients are known, at most maxClients(), no two with the same address text. A known
//   id is in the recency list once (newest to oldest), found by its text and by every address
//   byte pattern seen for it, and has the stamp it joined at; a free id is in none of these and
//   has kNeverJoined, and is given out again (the one freed last first).
// - stamp() grows by one at each join and each departure, so "known at stamp S" names one set
//   of clients; the clients forgotten since startBatch() are kept with their stamps, so that a
//   notice queued before one left still reaches it when the batch is sent.
// - forgottenText() is the address text of the client forgotten last.
// - Used on the request loop's thread only, under the mutex the loop owns (BorrowedState::mutex).
class ClientRegistry {
 public:
  struct Registration {
    ClientId id;
    bool isNew;
    bool forgotOther;  // the table was full: forgottenText() names the client that made room
  };

  // Addresses are placed by the keyed hash under `seed`, so that a sender with many source
  // addresses cannot aim them all at one bucket.
  explicit ClientRegistry(HashSeed seed, std::size_t maxClients = kDefaultMaxClients);

  // Finds the client with the address text of `address`, or adds it; either way it becomes the
  // client heard from most recently. Two clients are the same exactly when their address texts
  // are equal. A known address is recognised from its bytes, without writing its text again.
  // A new client in a full table first forgets the client heard from longest ago.
  Registration registerClient(const Endpoint& address);

  // Forgets the client with the address text of `address`, if there is one; true if so, and
  // forgottenText() then names it. Its id may be given to a later client.
  bool forget(const Endpoint& address);

  // The address text of the client forgotten last.
  const std::string& forgottenText() const { return forgottenText_; }

  const Endpoint& address(ClientId id) const { return addresses_[id]; }
  const std::string& text(ClientId id) const { return texts_[id]; }
  std::size_t size() const { return size_; }
  std::size_t maxClients() const { return maxClients_; }

  // The audience of a set notice from `sender` queued now: the clients known at this stamp but
  // the sender, as the batch's walk finds them when it is sent. stamp() orders the joins and
  // departures, and the clients forgotten since startBatch() are kept for the notices queued
  // before they left.
  Recipients noticeRecipients(ClientId sender) const { return Recipients{nullptr, sender, stamp_}; }
  std::uint64_t stamp() const { return stamp_; }
  // The batch's datagrams are sent: forgotten clients need not be kept for them any longer.
  void startBatch() { departed_.clear(); }

 private:
  friend class RecipientWalk;

  // The bytes that decide an address text: family, IP (IPv4 as received on an IPv6 socket
  // folded to plain IPv4), port and IPv6 scope.
  using AddressBytes = std::array<std::uint8_t, 24>;

  // The one hash of the table's addresses.
  struct BytesHash {
    HashSeed seed;
    std::size_t operator()(const AddressBytes& bytes) const {
      return keyedHash(seed,
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  };
  struct TextHash {
    using is_transparent = void;
    HashSeed seed;
    std::size_t operator()(std::string_view text) const { return keyedHash(seed, text); }
  };

  static constexpr ClientId kNone = 0xffffffffu;

  static AddressBytes bytesOf(const Endpoint& address);
  ClientId add(const Endpoint& address, const AddressBytes& bytes, std::string text);
  void forgetId(ClientId id);
  void touch(ClientId id);
  void unlink(ClientId id);
  void linkNewest(ClientId id);

  std::size_t maxClients_;
  std::size_t size_ = 0;
  std::uint64_t stamp_ = 0;
  std::unordered_map<AddressBytes, ClientId, BytesHash> byBytes_;
  std::unordered_map<std::string, ClientId, TextHash, std::equal_to<>> ids_;
  // By ClientId; a free slot has joined_ == kNeverJoined.
  std::vector<Endpoint> addresses_;
  std::vector<std::string> texts_;
  std::vector<std::uint64_t> joined_;
  std::vector<AddressBytes> bytes_;                 // the bytes the client was first heard from
  std::vector<std::vector<AddressBytes>> aliases_;  // other bytes that wrote the same text
  // The clients in order of the last datagram heard from them: a list threaded through the
  // slots, so that hearing from a client moves it to the front at constant cost.
  std::vector<ClientId> newer_;
  std::vector<ClientId> older_;
  ClientId newest_ = kNone;
  ClientId oldest_ = kNone;
  std::vector<ClientId> freeIds_;
  std::vector<DepartedClient> departed_;
  std::string forgottenText_;
};

// The addresses a batch's datagrams go to, as the client table stands when the batch is sent.
// Built and used under the lock that guards the table, and only until the table changes.
class RecipientWalk {
 public:
  explicit RecipientWalk(const ClientRegistry& clients);

  // Calls send(address) for each client of `to`, in the order of their ids.
  template <class Send>
  void forEach(const Recipients& to, Send&& send) const;

 private:
  const ClientRegistry& clients_;
  std::vector<const DepartedClient*> departed_;  // by id, in order of leaving for each id
};

inline RecipientWalk::RecipientWalk(const ClientRegistry& clients) : clients_(clients) {
  if (clients.departed_.empty()) return;
  for (const DepartedClient& gone : clients.departed_) departed_.push_back(&gone);
  std::stable_sort(departed_.begin(), departed_.end(),
                   [](const DepartedClient* a, const DepartedClient* b) { return a->id < b->id; });
}

// A notice goes to the clients known when it was queued in the order of their ids, as it would
// have been sent then: a client forgotten since is met at its old id. At most one client held
// an id at any one stamp, so the one known then is either the id's client now or one of those
// forgotten during the batch (there are seldom any, and then few).
template <class Send>
void RecipientWalk::forEach(const Recipients& to, Send&& send) const {
  if (to.address != nullptr) {
    send(*to.address);
    return;
  }
  const auto knownThen = [&](const DepartedClient& gone) {
    return gone.joined <= to.known && to.known < gone.left;
  };
  const std::vector<Endpoint>& addresses = clients_.addresses_;
  const std::vector<std::uint64_t>& joined = clients_.joined_;
  auto next = departed_.begin();
  for (std::size_t id = 0; id < addresses.size(); ++id) {
    for (; next != departed_.end() && (*next)->id == id; ++next) {
      if (id != to.sender && knownThen(**next)) send((*next)->address);
    }
    if (id != to.sender && joined[id] <= to.known) send(addresses[id]);
  }
}

}  // namespace ledger
