// The table of known clients (`clients`): every address the server has received a datagram
// from, keyed by its address text, never forgotten. Also sends the set notice to all of them but
// the inserting client. Used only by the request loop, under its lock.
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

class ClientRegistry {
 public:
  struct Registration {
    ClientId id;
    bool isNew;
  };

  // Addresses are placed by the keyed hash under `seed`, so that a sender with many source
  // addresses cannot aim them all at one bucket.
  explicit ClientRegistry(HashSeed seed) : byBytes_(0, BytesHash{seed}), ids_(0, TextHash{seed}) {}

  // Adds `address` unless a client with the same address text is known already. Two clients are
  // the same exactly when their address texts are equal. A known address is recognised from its
  // bytes, without writing its text again.
  Registration registerClient(const Endpoint& address);

  const Endpoint& address(ClientId id) const { return addresses_[id]; }
  const std::string& text(ClientId id) const { return texts_[id]; }
  std::span<const Endpoint> addresses() const { return addresses_; }
  std::size_t size() const { return addresses_.size(); }

 private:
  // The bytes that decide an address text: family, IP (IPv4 as received on an IPv6 socket
  // folded to plain IPv4), port and IPv6 scope.
  using AddressBytes = std::array<std::uint8_t, 24>;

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

  static AddressBytes bytesOf(const Endpoint& address);

  std::unordered_map<AddressBytes, ClientId, BytesHash> byBytes_;
  std::unordered_map<std::string, ClientId, TextHash, std::equal_to<>> ids_;
  std::vector<Endpoint> addresses_;  // by ClientId
  std::vector<std::string> texts_;   // by ClientId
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
