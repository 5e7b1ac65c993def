// The table of known clients (`clients`): every address the server has received a datagram
// from, keyed by its address text, never forgotten. Also sends the set notice to all of them but
// the inserting client. Used only by the request loop, under its lock.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint.h"
#include "record_store.h"
#include "udp_socket.h"

namespace ledger {

class ClientRegistry {
 public:
  struct Registration {
    ClientId id;
    bool isNew;
  };

  // Adds `address` under `addressText` unless that text is known already. Two clients are the
  // same exactly when their address texts are equal.
  Registration registerClient(std::string_view addressText, const Endpoint& address);

  const Endpoint& address(ClientId id) const { return addresses_[id]; }
  std::span<const Endpoint> addresses() const { return addresses_; }
  std::size_t size() const { return addresses_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, ClientId, TextHash, std::equal_to<>> ids_;
  std::vector<Endpoint> addresses_;  // by ClientId
};

// "192.0.2.7 set value for foo": the inserting client's IP text (no port, brackets or zone),
// then the key as inserted.
void appendSetNotice(std::string& out, const Endpoint& sender, std::string_view key);

// Sends the set notice for `key` to every known client except `senderAddr`. Send failures are
// ignored and nothing is logged. The caller holds the lock that guards `clients`, and lends
// `broadcastMsg` so that the notice reuses one buffer across insertions.
void broadcast_message(const UdpSocket& conn, const ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg);

}  // namespace ledger
