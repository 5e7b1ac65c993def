// The table of known clients (`clients`): the addresses the server has received datagrams from,
// keyed by their address texts, at most a fixed number of them, the one heard from longest ago
// forgotten first; a client whose port is reported closed is forgotten too. Also where a set
// notice goes: every client known when it was queued but the inserting one, taken as one shared
// list (the audience) that the notice keeps until it is sent. Used by the workers under the lock
// that guards it (`mutex`, owned by runServer).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/client_id.h"
#include "base/keyed_hash.h"
#include "net/endpoint.h"

namespace ledger {

// One client of a set notice's audience: its id and where it is.
struct AudienceMember {
  ClientId id;
  Endpoint address;
};

// The clients known at one moment, in the order of their ids; shared by every notice queued
// while the table stays as it is, and kept by each until it is sent.
using Audience = std::vector<AudienceMember>;

// Who a queued datagram goes to: one address (a reply, to the client `id`), or the audience of a
// set notice, every client of `audience` but its sender `id`.
struct Recipients {
  const Endpoint* address = nullptr;  // a reply's destination, borrowed; nullptr for a notice
  ClientId id = 0;                    // a reply's client; a notice's sender, left out
  std::shared_ptr<const Audience> audience;  // a notice's

  static Recipients one(const Endpoint& to, ClientId id = 0) { return Recipients{&to, id, {}}; }
};

// Calls send(address, id) for each client of `to`: a reply's one, or a notice's audience in the
// order of their ids. Needs no table: the audience was taken when the notice was queued, so it
// may be walked on any thread, the table's lock not held.
template <class Send>
void forEachRecipient(const Recipients& to, Send&& send) {
  if (to.address != nullptr) {
    send(*to.address, to.id);
    return;
  }
  for (const AudienceMember& member : *to.audience) {
    if (member.id != to.id) send(member.address, member.id);
  }
}

inline constexpr std::size_t kDefaultMaxClients = 4096;
inline constexpr std::size_t kMaxMaxClients = 1'000'000;

// Invariants:
// - size() clients are known, at most maxClients(), no two with the same address text. A known
//   id is in the recency list once (newest to oldest), found by its text and by every address
//   byte pattern seen for it, and known_[id] holds; a free id is in none of these, known_[id] is
//   false, and it is given out again (the one freed last first).
// - audience_ is empty, or the clients known now in the order of their ids: every join and every
//   departure drops it, and the next notice takes a new one. An audience once taken never changes.
// - forgottenText() is the address text of the client forgotten last.
// - Every call is made under the lock that guards the table (`mutex`); nothing here locks.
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

  // The audience of a set notice from `sender` queued now: the clients known now but the
  // sender. The list is taken once for every notice queued until the table changes, so a notice
  // costs one shared reference, and one that outlives a departure still reaches the client gone.
  Recipients noticeRecipients(ClientId sender);

 private:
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
  std::unordered_map<AddressBytes, ClientId, BytesHash> byBytes_;
  std::unordered_map<std::string, ClientId, TextHash, std::equal_to<>> ids_;
  // By ClientId; a free slot has known_[id] false.
  std::vector<Endpoint> addresses_;
  std::vector<std::string> texts_;
  std::vector<bool> known_;
  std::vector<AddressBytes> bytes_;                 // the bytes the client was first heard from
  std::vector<std::vector<AddressBytes>> aliases_;  // other bytes that wrote the same text
  // The clients in order of the last datagram heard from them: a list threaded through the
  // slots, so that hearing from a client moves it to the front at constant cost.
  std::vector<ClientId> newer_;
  std::vector<ClientId> older_;
  ClientId newest_ = kNone;
  ClientId oldest_ = kNone;
  std::vector<ClientId> freeIds_;
  std::shared_ptr<const Audience> audience_;
  std::string forgottenText_;
};

}  // namespace ledger
