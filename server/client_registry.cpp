// Client table and set notices.
#include "client_registry.h"

#include <cstring>

namespace ledger {

// Builds the 24-byte key: byte 0 the family, byte 1 zero, bytes 2-3 the port as received (network
// order), then the address; IPv6 also puts its scope id at 20-23. An address of any other family
// stays all zeros.
ClientRegistry::AddressBytes ClientRegistry::bytesOf(const Endpoint& address) {
  AddressBytes bytes{};
  if (address.family() == AF_INET) {
    const auto& a = *reinterpret_cast<const sockaddr_in*>(address.addr());
    bytes[0] = AF_INET;
    std::memcpy(&bytes[2], &a.sin_port, 2);
    std::memcpy(&bytes[4], &a.sin_addr, 4);
  } else if (address.family() == AF_INET6) {
    const auto& a = *reinterpret_cast<const sockaddr_in6*>(address.addr());
    std::memcpy(&bytes[2], &a.sin6_port, 2);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      bytes[0] = AF_INET;
      std::memcpy(&bytes[4], &a.sin6_addr.s6_addr[12], 4);
    } else {
      bytes[0] = AF_INET6;
      std::memcpy(&bytes[4], &a.sin6_addr, 16);
      std::memcpy(&bytes[20], &a.sin6_scope_id, 4);
    }
  }
  return bytes;
}

// Tries the bytes first, the cheap path; only unseen bytes pay for writing the text.
ClientRegistry::Registration ClientRegistry::registerClient(const Endpoint& address) {
  const AddressBytes bytes = bytesOf(address);
  if (const auto known = byBytes_.find(bytes); known != byBytes_.end()) {
    return Registration{known->second, false};
  }
  // Unseen bytes may still write a known text (a zone whose interface name changed): the text
  // decides.
  std::string text = addressText(address);
  if (const auto known = ids_.find(text); known != ids_.end()) {
    byBytes_.emplace(bytes, known->second);
    return Registration{known->second, false};
  }
  // The new id is the next index, so addresses_ and texts_ stay indexed by ClientId: with ids 0 to
  // 2 taken, the new client is 3.
  const auto id = static_cast<ClientId>(addresses_.size());
  byBytes_.emplace(bytes, id);
  ids_.emplace(text, id);
  addresses_.push_back(address);
  texts_.push_back(std::move(text));
  return Registration{id, true};
}

// Appends without clearing; the caller owns the buffer's prior contents.
void appendSetNotice(std::string& out, const Endpoint& sender, std::string_view key) {
  appendIpText(out, sender);
  out += " set value for ";
  out += key;
}

void broadcast_message(SendBatch& batch, const ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg) {
  if (clients.size() < 2) return;  // the sender is the only client: nobody to tell
  // The lent buffer still holds the previous insertion's notice.
  broadcastMsg.clear();
  appendSetNotice(broadcastMsg, clients.address(senderAddr), key);
  batch.addNotice(broadcastMsg, senderAddr, clients.size());
}

}  // namespace ledger
