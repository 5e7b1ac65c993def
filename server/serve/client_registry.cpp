// Client table.
#include "serve/client_registry.h"

#include <cstring>

namespace ledger {

// Lays out the bytes that decide the address text in a zeroed array, so that unused bytes always
// compare equal: byte 0 the family, bytes 2 and 3 the port as stored, then 4 bytes of IPv4 from
// byte 4, or 16 bytes of IPv6 from byte 4 and a 4-byte scope id from byte 20.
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
    // An IPv4-mapped address is folded to the plain IPv4 layout, so the same sender reached
    // through either socket family gives identical bytes; no scope is copied.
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

ClientRegistry::ClientRegistry(HashSeed seed, std::size_t maxClients)
    : maxClients_(maxClients), byBytes_(0, BytesHash{seed}), ids_(0, TextHash{seed}) {}

ClientRegistry::Registration ClientRegistry::registerClient(const Endpoint& address) {
  const AddressBytes bytes = bytesOf(address);
  // Known bytes skip writing the address text: the client only becomes the newest.
  if (const auto known = byBytes_.find(bytes); known != byBytes_.end()) {
    touch(known->second);
    return Registration{known->second, false, false};
  }
  // Unseen bytes may still write a known text (a zone whose interface name changed): the text
  // decides.
  std::string text = addressText(address);
  if (const auto known = ids_.find(text); known != ids_.end()) {
    // These bytes are kept as an alias so that forgetId can erase them from byBytes_ later.
    byBytes_.emplace(bytes, known->second);
    aliases_[known->second].push_back(bytes);
    touch(known->second);
    return Registration{known->second, false, false};
  }
  const bool full = size_ >= maxClients_;
  // Evicting first frees an id that add then reuses: with maxClients 2 and size 2, size drops to 1
  // and returns to 2. forgottenText_ then names the evicted client for forgotOther.
  if (full) forgetId(oldest_);
  return Registration{add(address, bytes, std::move(text)), true, full};
}

bool ClientRegistry::forget(const Endpoint& address) {
  const auto known = byBytes_.find(bytesOf(address));
  if (known != byBytes_.end()) {
    forgetId(known->second);
    return true;
  }
  // A report may name the address in other bytes than the client's own (IPv4 mapped or not is
  // folded already; a zone written another way is not): the text decides here too.
  const auto byText = ids_.find(addressText(address));
  if (byText == ids_.end()) return false;
  forgetId(byText->second);
  return true;
}

ClientId ClientRegistry::add(const Endpoint& address, const AddressBytes& bytes, std::string text) {
  ClientId id;
  // A reused slot has known_ false, no aliases and no links already, since forgetId cleared them.
  if (!freeIds_.empty()) {
    id = freeIds_.back();
    freeIds_.pop_back();
    addresses_[id] = address;
    texts_[id] = std::move(text);
    bytes_[id] = bytes;
  } else {
    id = static_cast<ClientId>(addresses_.size());
    addresses_.push_back(address);
    texts_.push_back(std::move(text));
    known_.push_back(false);
    bytes_.push_back(bytes);
    aliases_.emplace_back();
    newer_.push_back(kNone);
    older_.push_back(kNone);
  }
  known_[id] = true;
  // Dropping the audience makes the next notice take a list that includes this client.
  audience_.reset();
  byBytes_.emplace(bytes, id);
  // texts_[id] is the key because `text` was moved into the slot.
  ids_.emplace(texts_[id], id);
  linkNewest(id);
  ++size_;
  return id;
}

void ClientRegistry::forgetId(ClientId id) {
  audience_.reset();
  byBytes_.erase(bytes_[id]);
  for (const AddressBytes& alias : aliases_[id]) byBytes_.erase(alias);
  aliases_[id].clear();
  ids_.erase(texts_[id]);
  // Swapping moves the text out without copying; the slot's leftover is overwritten when add
  // reuses it.
  forgottenText_.swap(texts_[id]);
  known_[id] = false;
  unlink(id);
  freeIds_.push_back(id);
  --size_;
}

Recipients ClientRegistry::noticeRecipients(ClientId sender) {
  // The list is built only when missing, in id order, and shared by every sender: each sender is
  // left out when the list is walked, through Recipients::id.
  if (!audience_) {
    auto members = std::make_shared<Audience>();
    members->reserve(size_);
    for (std::size_t id = 0; id < addresses_.size(); ++id) {
      if (known_[id]) members->push_back(AudienceMember{static_cast<ClientId>(id), addresses_[id]});
    }
    audience_ = std::move(members);
  }
  return Recipients{nullptr, sender, audience_};
}

void ClientRegistry::touch(ClientId id) {
  if (id == newest_) return;
  unlink(id);
  linkNewest(id);
}

// A neighbour of kNone means an end of the list, so newest_ or oldest_ moves instead: unlinking
// the only client sets both to kNone.
void ClientRegistry::unlink(ClientId id) {
  const ClientId newer = newer_[id];
  const ClientId older = older_[id];
  if (newer != kNone) {
    older_[newer] = older;
  } else {
    newest_ = older;
  }
  if (older != kNone) {
    newer_[older] = newer;
  } else {
    oldest_ = newer;
  }
  newer_[id] = kNone;
  older_[id] = kNone;
}

// Expects `id` unlinked; the first client linked into an empty list becomes both newest and
// oldest.
void ClientRegistry::linkNewest(ClientId id) {
  older_[id] = newest_;
  newer_[id] = kNone;
  if (newest_ != kNone) newer_[newest_] = id;
  newest_ = id;
  if (oldest_ == kNone) oldest_ = id;
}

}  // namespace ledger
