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

// Blocks come in steps of 16 bytes, as the heap hands them out anyway.
std::uint32_t blockCapacity(std::size_t bytes) {
  return static_cast<std::uint32_t>((bytes + 15) & ~std::size_t{15});
}

}  // namespace

static_assert(sizeof(message) == 32, "a record fills half a cache line");

message::message(std::string_view key, std::string_view value, ClientId addr) : addr_(addr) {
  if (key.size() + value.size() > kInlineText) {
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

void message::release() {
  if (inBlock()) delete[] block().text;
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
  if (vacant()) keyLength_ = 0;  // a record with the empty key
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

std::size_t message::heapBytesToSet(std::string_view value) const {
  if (!inBlock()) {
    const std::size_t keyLength = vacant() ? 0 : keyLength_;
    return keyLength + value.size() > kInlineText
               ? blockHeapBytes(blockCapacity(keyLength + value.size()))
               : 0;
  }
  const Block b = block();
  return b.keyLength + value.size() > b.capacity
             ? blockHeapBytes(blockCapacity(b.keyLength + value.size()))
             : 0;
}

std::size_t message::heapBytesFor(std::string_view key, std::string_view value) {
  const std::size_t text = key.size() + value.size();
  return text > kInlineText ? blockHeapBytes(blockCapacity(text)) : 0;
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
  upsertAt(slotFor(key, hash), hash, key, value, addr);
}

// The overwrite of a record whose value fits where the old one was costs nothing, even in a store
// past its bound; anything else is counted at its peak.
bool RecordStore::fitsAt(std::size_t slot, std::string_view key, std::string_view value) const {
  std::uint64_t peak = heldBytes_;
  if (!table_[slot].vacant()) {
    const std::size_t grows = table_[slot].heapBytesToSet(value);
    if (grows == 0) return true;
    peak += grows;
  } else {
    peak += message::heapBytesFor(key, value);
    if (order_.size() == roomBeforeGrowth_) peak += tableBytes(table_.size() * 2);
    if (order_.size() == order_.capacity()) peak += orderBytes(grownOrderCapacity());
  }
  return peak <= bound_;
}

std::optional<Stored> RecordStore::tryUpsert(std::string_view key, std::string_view value,
                                             ClientId addr) {
  const std::uint32_t hash = hashOf(key);
  const std::size_t slot = slotFor(key, hash);
  if (!fitsAt(slot, key, value)) {
    ++storeFullRefusals_;
    return std::nullopt;
  }
  return upsertAt(slot, hash, key, value, addr);
}

// `slot` is slotFor(key, hash).
Stored RecordStore::upsertAt(std::size_t slot, std::uint32_t hash, std::string_view key,
                             std::string_view value, ClientId addr) {
  if (!table_[slot].vacant()) {
    const Stored stored{true, table_[slot].value().size()};
    const std::size_t before = table_[slot].heapBytes();
    textBytes_ = textBytes_ - stored.oldValueSize + value.size();
    table_[slot].setValue(value, addr);
    heldBytes_ += table_[slot].heapBytes();
    heldBytes_ -= before;
    return stored;
  }
  // Built before a rebuild moves the records, in case key or value is a view into one of them;
  // after it, only the record's own copy of the key is read.
  message record(key, value, addr);
  heldBytes_ += record.heapBytes();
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
