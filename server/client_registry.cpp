// Client table and set notices.
#include "client_registry.h"

namespace ledger {

ClientRegistry::Registration ClientRegistry::registerClient(std::string_view addressText,
                                                            const Endpoint& address) {
  if (const auto known = ids_.find(addressText); known != ids_.end()) {
    return Registration{known->second, false};
  }
  const auto id = static_cast<ClientId>(addresses_.size());
  ids_.emplace(std::string(addressText), id);
  addresses_.push_back(address);
  return Registration{id, true};
}

void appendSetNotice(std::string& out, const Endpoint& sender, std::string_view key) {
  appendIpText(out, sender);
  out += " set value for ";
  out += key;
}

void broadcast_message(const UdpSocket& conn, const ClientRegistry& clients, ClientId senderAddr,
                       std::string_view key, std::string& broadcastMsg) {
  if (clients.size() < 2) return;  // the sender is the only client: nobody to tell
  broadcastMsg.clear();
  appendSetNotice(broadcastMsg, clients.address(senderAddr), key);
  // Everyone but the sender: the clients before it and the clients after it.
  const auto all = clients.addresses();
  conn.sendToEach(broadcastMsg, all.first(senderAddr));
  conn.sendToEach(broadcastMsg, all.subspan(senderAddr + 1));
}

}  // namespace ledger
