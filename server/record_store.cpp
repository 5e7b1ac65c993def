// Record store: an ordered vector of 32-byte records and an open-addressing index of positions
// into it. The index holds positions rather than pointers, so it stays valid when the vector
// moves, and each key's hash beside its position, so a probe reads a record only when the hash
// matches (almost always the record sought).
#include "record_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>

namespace ledger {
namespace {

// Copies that stay valid when source and destination overlap (a value taken from the record it
// is written into) and when either is empty.
void copyText(char* destination, std::string_view text) {
  std::char_traits<char>::move(destination, text.data(), text.size());
}

// Blocks come in steps of 16 bytes, as the heap hands them out anyway.
std::uint32_t blockCapacity(std::size_t bytes) {
  return static_cast<std::uint32_t>((bytes + 15) & ~std::size_t{15});
}

}  // namespace

static_assert(sizeof(message) == 32, "a record fills half a cache line");

message::message(std::string_view key, std::string_view value, ClientId addr) : addr_(addr) {
  if (key.size() + value.size() > kInlineText) {
    keyLength_ = 0;  // owns nothing yet
    moveToBlock(key, value);
    return;
  }
  copyText(text_, key);
  copyText(text_ + key.size(), value);
  keyLength_ = static_cast<std::uint8_t>(key.size());
  valueLength_ = static_cast<std::uint8_t>(value.size());
}

message::~message() { release(); }

message::message(message&& other) noexcept
    : keyLength_(other.keyLength_), valueLength_(other.valueLength_), addr_(other.addr_) {
  std::memcpy(text_, other.text_, sizeof text_);
  other.keyLength_ = 0;  // the block, if any, is ours now
  other.valueLength_ = 0;
}

message& message::operator=(message&& other) noexcept {
  if (this == &other) return *this;
  release();
  std::memcpy(text_, other.text_, sizeof text_);
  keyLength_ = other.keyLength_;
  valueLength_ = other.valueLength_;
  addr_ = other.addr_;
  other.keyLength_ = 0;
  other.valueLength_ = 0;
  return *this;
}

void message::release() {
  if (inBlock()) delete[] block().text;
  keyLength_ = 0;
  valueLength_ = 0;
}

message::Block message::block() const {
  Block b;
  std::memcpy(&b, text_, sizeof b);
  return b;
}

void message::setBlock(const Block& b) {
  static_assert(sizeof(Block) <= kInlineText);
  std::memcpy(text_, &b, sizeof b);
  keyLength_ = kInBlock;
  valueLength_ = 0;
}

std::string_view message::key() const {
  if (!inBlock()) return {text_, keyLength_};
  const Block b = block();
  return {b.text, b.keyLength};
}

std::string_view message::value() const {
  if (!inBlock()) return {text_ + keyLength_, valueLength_};
  const Block b = block();
  return {b.text + b.keyLength, b.valueLength};
}

// Puts key and value into a new block of their size, then lets go of the old text; both views
// may point into that old text.
void message::moveToBlock(std::string_view key, std::string_view value) {
  const std::uint32_t capacity = blockCapacity(key.size() + value.size());
  char* text = new char[capacity];
  copyText(text, key);
  copyText(text + key.size(), value);
  release();
  setBlock(Block{text, static_cast<std::uint32_t>(key.size()),
                 static_cast<std::uint32_t>(value.size()), capacity});
}

void message::setValue(std::string_view value, ClientId addr) {
  addr_ = addr;
  if (!inBlock()) {
    if (keyLength_ + value.size() > kInlineText) {
      moveToBlock(key(), value);
      return;
    }
    copyText(text_ + keyLength_, value);
    valueLength_ = static_cast<std::uint8_t>(value.size());
    return;
  }
  Block b = block();
  if (b.keyLength + value.size() > b.capacity) {
    moveToBlock(key(), value);
    return;
  }
  copyText(b.text + b.keyLength, value);
  b.valueLength = static_cast<std::uint32_t>(value.size());
  setBlock(b);
}

message new_message(std::string_view key, std::string_view value, ClientId addr) {
  return message(key, value, addr);
}

RecordStore::RecordStore(std::size_t capacity)
    : index_(std::bit_ceil(std::max<std::size_t>(2 * capacity, 2)), Slot{0, 0}) {
  messages_.reserve(capacity);
}

std::uint32_t RecordStore::hashOf(std::string_view key) {
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// The slot holding `key`, or the empty slot where it would go. The index is never full (it grows
// at three quarters), so the probe always ends.
std::size_t RecordStore::slotFor(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& s = index_[slot];
    if (s.entry == 0) return slot;
    if (s.hash == hash && messages_[s.entry - 1].key() == key) return slot;
  }
}

// Twice the slots, filled from the old index alone: positions and hashes are all it needs.
void RecordStore::growIndex() {
  Index grown(index_.size() * 2, Slot{0, 0});
  const std::size_t mask = grown.size() - 1;
  for (const Slot& s : index_) {
    if (s.entry == 0) continue;
    std::size_t slot = s.hash & mask;
    while (grown[slot].entry != 0) slot = (slot + 1) & mask;
    grown[slot] = s;
  }
  index_ = std::move(grown);
}

const message* RecordStore::find(std::string_view key) const {
  const std::uint32_t entry = index_[slotFor(key, hashOf(key))].entry;
  return entry == 0 ? nullptr : &messages_[entry - 1];
}

void RecordStore::prefetch(std::string_view key) const {
  __builtin_prefetch(&index_[hashOf(key) & (index_.size() - 1)]);
}

void RecordStore::upsert(std::string_view key, std::string_view value, ClientId addr) {
  const std::uint32_t hash = hashOf(key);
  const std::size_t slot = slotFor(key, hash);
  if (index_[slot].entry != 0) {
    messages_[index_[slot].entry - 1].setValue(value, addr);
    return;
  }
  messages_.emplace_back(key, value, addr);
  index_[slot] = Slot{hash, static_cast<std::uint32_t>(messages_.size())};
  if (4 * messages_.size() > 3 * index_.size()) growIndex();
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
