// Record store: 32-byte records in an open-addressing table with linear probing, placed by a
// 32-bit keyed hash of the key, and the list of their slots in insertion order. Table sizes need
// not be powers of two: the home slot is the hash scaled to the table's size.
#include "store/record_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace ledger {
namespace {

// Copies that stay valid when source and destination overlap (a value taken from the record it
// is written into) and when either is empty.
void copyText(char* destination, std::string_view text) {
  std::char_traits<char>::move(destination, text.data(), text.size());
}

}  // namespace

static_assert(sizeof(message) == 32, "a record fills half a cache line");

message::message(std::string_view key, std::string_view value, ClientId addr, BlockPool& blocks)
    : addr_(addr) {
  if (key.size() + value.size() > kInlineText) {
    moveToBlock(key, value, &blocks);
    return;
  }
  copyText(text_, key);
  copyText(text_ + key.size(), value);
  keyLength_ = static_cast<std::uint8_t>(key.size());
  valueLength_ = static_cast<std::uint8_t>(value.size());
}

message::message(std::string_view key, std::string_view value, ClientId addr) : addr_(addr) {
  if (key.size() + value.size() > kInlineText) {
    moveToBlock(key, value, nullptr);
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
  other.keyLength_ = kVacant;  // the block, if any, is ours now
  other.valueLength_ = 0;
}

message& message::operator=(message&& other) noexcept {
  if (this == &other) return *this;
  release();
  std::memcpy(text_, other.text_, sizeof text_);
  keyLength_ = other.keyLength_;
  valueLength_ = other.valueLength_;
  addr_ = other.addr_;
  other.keyLength_ = kVacant;
  other.valueLength_ = 0;
  return *this;
}

// A block from the pool came from operator new[] as a block from the heap did, so a record frees
// either the same way when it is destroyed.
void message::release(BlockPool* blocks) {
  if (inBlock()) {
    const Block b = block();
    if (blocks != nullptr) {
      blocks->giveBack(BlockPool::Block{b.text, b.capacity});
    } else {
      delete[] b.text;
    }
  }
  keyLength_ = kVacant;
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
  if (keyLength_ <= kInlineText) return {text_, keyLength_};
  if (vacant()) return {};
  const Block b = block();
  return {b.text, b.keyLength};
}

std::string_view message::value() const {
  if (keyLength_ <= kInlineText) return {text_ + keyLength_, valueLength_};
  if (vacant()) return {};
  const Block b = block();
  return {b.text + b.keyLength, b.valueLength};
}

// Puts key and value into a new block that holds them, then lets go of the old text; both views
// may point into that old text.
void message::moveToBlock(std::string_view key, std::string_view value, BlockPool* blocks) {
  const std::size_t bytes = key.size() + value.size();
  BlockPool::Block taken;
  if (blocks != nullptr) {
    taken = blocks->take(bytes);
  } else {
    taken.capacity = BlockPool::capacityFor(bytes);
    taken.text = new char[taken.capacity];
  }
  copyText(taken.text, key);
  copyText(taken.text + key.size(), value);
  release(blocks);
  setBlock(Block{taken.text, static_cast<std::uint32_t>(key.size()),
                 static_cast<std::uint32_t>(value.size()), taken.capacity});
}

void message::setValue(std::string_view value, ClientId addr, BlockPool& blocks) {
  addr_ = addr;
  if (vacant()) keyLength_ = 0;  // a record with the empty key
  if (!inBlock()) {
    if (keyLength_ + value.size() > kInlineText) {
      moveToBlock(key(), value, &blocks);
      return;
    }
    copyText(text_ + keyLength_, value);
    valueLength_ = static_cast<std::uint8_t>(value.size());
    return;
  }
  Block b = block();
  if (b.keyLength + value.size() > b.capacity) {
    moveToBlock(key(), value, &blocks);
    return;
  }
  copyText(b.text + b.keyLength, value);
  b.valueLength = static_cast<std::uint32_t>(value.size());
  setBlock(b);
}

std::size_t message::blockTextToSet(std::string_view value) const {
  if (!inBlock()) {
    const std::size_t text = (vacant() ? 0 : keyLength_) + value.size();
    return text > kInlineText ? text : 0;
  }
  const Block b = block();
  const std::size_t text = b.keyLength + value.size();
  return text > b.capacity ? text : 0;
}

std::size_t message::heapBytesFor(std::string_view key, std::string_view value) {
  const std::size_t text = key.size() + value.size();
  return text > kInlineText ? blockHeapBytes(BlockPool::capacityFor(text)) : 0;
}

message new_message(std::string_view key, std::string_view value, ClientId addr) {
  return message(key, value, addr);
}

RecordStore::RecordStore(std::size_t capacity, HashSeed seed, std::size_t probeBound)
    : table_(std::max<std::size_t>((capacity * 5 + 3) / 4, 2)),
      roomBeforeGrowth_(table_.size() * 4 / 5),
      seed_(seed),
      secret_(seed),
      probeBound_(probeBound) {
  order_.reserve(capacity);
  heldBytes_ = tableBytes(table_.size()) + orderBytes(order_.capacity());
}

std::uint64_t RecordStore::tableBytes(std::size_t slots) {
  return arrayFootprint(slots * sizeof(message));
}

std::uint64_t RecordStore::orderBytes(std::size_t capacity) {
  return arrayFootprint(capacity * sizeof(std::uint32_t));
}

// Doubling, as the list would grow by itself; chosen here so that the accounting knows it.
std::size_t RecordStore::grownOrderCapacity() const {
  return std::max<std::size_t>(order_.capacity() * 2, 16);
}

std::size_t RecordStore::homeSlot(std::uint32_t hash) const {
  return static_cast<std::size_t>((std::uint64_t{hash} * table_.size()) >> 32);
}

// The slot holding `key`, or the vacant slot where it would go. A fifth of the table at least
// is vacant, so the probe always ends.
std::size_t RecordStore::slotFor(std::string_view key, std::uint32_t hash) const {
  const std::size_t size = table_.size();
  std::size_t slot = homeSlot(hash);
  while (!table_[slot].vacant() && !table_[slot].hasKey(key)) {
    if (++slot == size) slot = 0;
  }
  return slot;
}

void RecordStore::reserve(std::size_t capacity) {
  if (capacity <= roomBeforeGrowth_) return;
  rebuild(std::max<std::size_t>((capacity * 5 + 3) / 4, 2));
  heldBytes_ -= orderBytes(order_.capacity());
  order_.reserve(capacity);
  heldBytes_ += orderBytes(order_.capacity());
}

// Moves every record into a table of `size` slots placed by the current seed, in insertion
// order, and notes its new slot.
void RecordStore::rebuild(std::size_t size) {
  Table old(size);
  std::swap(table_, old);
  heldBytes_ += tableBytes(size);
  heldBytes_ -= tableBytes(old.size());
  roomBeforeGrowth_ = size * 4 / 5;
  for (std::uint32_t& slot : order_) {
    message& record = old[slot];
    // Keys are distinct, so the first vacant slot from home is the place.
    std::size_t to = homeSlot(hashOf(record.key()));
    while (!table_[to].vacant()) {
      if (++to == size) to = 0;
    }
    table_[to] = std::move(record);
    slot = static_cast<std::uint32_t>(to);
  }
}

// The fresh seed is the keyed hash of a count under the secret seed: as secret as that one, and
// the same sequence from the same seed, so a test or fuzzer input replays exactly.
void RecordStore::reseed() {
  ++reseeds_;
  char count[8];
  std::memcpy(count, &reseeds_, sizeof count);
  seed_.k0 = keyedHash(secret_, std::string_view(count, sizeof count));
  count[7] ^= 0x80;
  seed_.k1 = keyedHash(secret_, std::string_view(count, sizeof count));
  rebuild(table_.size());
}

const message* RecordStore::find(std::string_view key) const {
  const message& slot = table_[slotFor(key, hashOf(key))];
  return slot.vacant() ? nullptr : &slot;
}

void RecordStore::prefetch(std::string_view key) const {
  __builtin_prefetch(&table_[homeSlot(hashOf(key))]);
}

void RecordStore::upsert(std::string_view key, std::string_view value, ClientId addr) {
  const std::uint32_t hash = hashOf(key);
  const std::size_t slot = slotFor(key, hash);
  upsertAt(slot, hash, key, value, addr, blockCostAt(slot, key, value));
}

// What the text of an insertion at `slot` adds to heldBytes(): a block, unless the value fits where
// the old one was or a free block holds the text.
std::size_t RecordStore::blockCostAt(std::size_t slot, std::string_view key,
                                     std::string_view value) const {
  const message& record = table_[slot];
  const std::size_t text =
      record.vacant() ? key.size() + value.size() : record.blockTextToSet(value);
  if (text <= message::kInlineText) return 0;
  return blocks_.costOfTaking(text);
}

// The overwrite of a record whose value fits where the old one was, or into a free block, costs
// nothing, even in a store past its bound (its peak is 0); anything else is counted at its peak.
// `blockCost` is blockCostAt(slot, ...).
std::uint64_t RecordStore::peakAt(std::size_t slot, std::size_t blockCost) const {
  if (!table_[slot].vacant() && blockCost == 0) return 0;
  std::uint64_t peak = heldBytes_ + blockCost;
  if (!table_[slot].vacant()) return peak;
  if (order_.size() == roomBeforeGrowth_) peak += tableBytes(table_.size() * 2);
  if (order_.size() == order_.capacity()) peak += orderBytes(grownOrderCapacity());
  return peak;
}

std::uint64_t RecordStore::boundToTake(std::string_view key, std::string_view value) const {
  const std::size_t slot = slotFor(key, hashOf(key));
  return peakAt(slot, blockCostAt(slot, key, value));
}

std::optional<Stored> RecordStore::tryUpsert(std::string_view key, std::string_view value,
                                             ClientId addr) {
  const std::uint32_t hash = hashOf(key);
  const std::size_t slot = slotFor(key, hash);
  const std::size_t blockCost = blockCostAt(slot, key, value);
  if (peakAt(slot, blockCost) > bound_) {
    ++storeFullRefusals_;
    return std::nullopt;
  }
  return upsertAt(slot, hash, key, value, addr, blockCost);
}

// `slot` is slotFor(key, hash), `blockCost` blockCostAt(slot, key, value).
Stored RecordStore::upsertAt(std::size_t slot, std::uint32_t hash, std::string_view key,
                             std::string_view value, ClientId addr, std::size_t blockCost) {
  heldBytes_ += blockCost;
  if (!table_[slot].vacant()) {
    const Stored stored{true, table_[slot].value().size()};
    textBytes_ = textBytes_ - stored.oldValueSize + value.size();
    table_[slot].setValue(value, addr, blocks_);
    return stored;
  }
  // Built before a rebuild moves the records, in case key or value is a view into one of them;
  // after it, only the record's own copy of the key is read.
  message record(key, value, addr, blocks_);
  if (order_.size() == roomBeforeGrowth_) {
    rebuild(table_.size() * 2);
    slot = slotFor(record.key(), hash);
  }
  // One reseed per insertion at most: a run that survives it is left to the next insertion.
  const std::size_t size = table_.size();
  if ((slot + size - homeSlot(hash)) % size > probeBound_) {
    reseed();
    slot = slotFor(record.key(), hashOf(record.key()));
  }
  table_[slot] = std::move(record);
  if (order_.size() == order_.capacity()) {
    heldBytes_ -= orderBytes(order_.capacity());
    order_.reserve(grownOrderCapacity());
    heldBytes_ += orderBytes(order_.capacity());
  }
  order_.push_back(static_cast<std::uint32_t>(slot));
  textBytes_ += key.size() + value.size();
  return Stored{};
}

void add_or_update(RecordStore& messages, std::string_view key, std::string_view value,
                   ClientId addr) {
  messages.upsert(key, value, addr);
}

}  // namespace ledger
