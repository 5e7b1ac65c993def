// The table of known clients (`clients`): the addresses the server has received datagrams from,
// keyed by their address texts, at most a fixed number of them, the one heard from longest ago
// forgotten first; a client whose port is reported closed is forgotten too. Also queues the set
// notice for all of them but the inserting client. Used only by the request loop, under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint.h"
#include "keyed_hash.h"
#include "record_store.h"
#include "send_batch.h"

namespace ledger {

inline constexpr std::size_t kDefaultMaxClients = 4096;
inline constexpr std::size_t kMaxMaxClients = 1'000'000;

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

  // What a set notice queued now goes to when the batch is sent: stamp() orders the joins and
  // departures, and the clients forgotten since startBatch() are kept for the notices queued
  // before they left.
  std::uint64_t stamp() const { return stamp_; }
  NoticeTargets targets() const { return NoticeTargets{addresses_, joined_, departed_}; }
  // The batch's datagrams are sent: forgotten clients need not be kept for them any longer.
  void startBatch() { departed_.clear(); }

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

// "192.0.2.7 set value for foo": the inserting client's IP text (no port, brackets or zone),
// then the key as inserted.
void appendSetNotice(std::string& out, const Endpoint& sender, std::string_view key);

// Queues in `batch` the set notice for `key`, for every client known now except `senderAddr`;
// the batch is sent (failures ignored, nothing logged) after the batch's log lines are written.
// The caller holds the lock that guards `clients`, and lends `broadcastMsg` so that the notice
// reuses one buffer across insertions.
void broadcast_message(SendBatch& batch, const ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg);

}  // namespace ledger
