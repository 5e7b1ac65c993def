// Record store: an ordered vector of records and an open-addressing index of positions into it.
// The index holds 4-byte positions rather than keys, so it stays valid when the vector moves.
#include "record_store.h"

#include <bit>
#include <functional>

namespace ledger {

message::message(std::string_view key, std::string_view value, ClientId addr)
    : keyLength_(static_cast<std::uint32_t>(key.size())), addr_(addr) {
  text_.reserve(key.size() + value.size());
  text_.append(key);
  text_.append(value);
}

void message::setValue(std::string_view value, ClientId addr) {
  text_.resize(keyLength_);
  text_.append(value);
  addr_ = addr;
}

message new_message(std::string_view key, std::string_view value, ClientId addr) {
  return message(key, value, addr);
}

RecordStore::RecordStore(std::size_t capacity) : index_(2 * std::bit_ceil(capacity), kEmpty) {
  messages_.reserve(capacity);
}

// The slot holding `key`, or the empty slot where it would go. The index is never full (it grows
// at three quarters), so the probe always ends.
std::size_t RecordStore::slotFor(std::string_view key) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(key)&mask;
  while (index_[slot] != kEmpty && messages_[index_[slot] - 1].key() != key) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

void RecordStore::growIndex() {
  index_.assign(index_.size() * 2, kEmpty);
  for (std::uint32_t position = 0; position < messages_.size(); ++position) {
    index_[slotFor(messages_[position].key())] = position + 1;
  }
}

const message* RecordStore::find(std::string_view key) const {
  const std::uint32_t entry = index_[slotFor(key)];
  return entry == kEmpty ? nullptr : &messages_[entry - 1];
}

void RecordStore::upsert(std::string_view key, std::string_view value, ClientId addr) {
  std::size_t slot = slotFor(key);
  if (index_[slot] != kEmpty) {
    messages_[index_[slot] - 1].setValue(value, addr);
    return;
  }
  messages_.push_back(new_message(key, value, addr));
  if (4 * messages_.size() > 3 * index_.size()) {
    growIndex();
    return;
  }
  index_[slot] = static_cast<std::uint32_t>(messages_.size());
}

void retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply) {
  if (const message* found = messages.find(query)) {
    reply += found->key();
    reply += '=';
    reply += found->value();
    return;
  }
  reply += "ERROR: Query '";
  reply += query;
  reply += "' not found.";
}

void add_or_update(RecordStore& messages, std::string_view key, std::string_view value,
                   ClientId addr) {
  messages.upsert(key, value, addr);
}

}  // namespace ledger
