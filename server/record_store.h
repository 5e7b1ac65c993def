// The in-memory record store: `messages`, the records in the order their keys were first
// inserted, plus a hash index from key to position so that a retrieval or an insertion costs
// O(1) on average instead of a walk of every record. Single-threaded: only the request loop uses
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "large_array.h"

namespace ledger {

// Names an entry of the client table: the client whose insertion last set a record.
using ClientId = std::uint32_t;

// One record, 32 bytes. A key and value of kInlineText bytes together are kept inside the
// record, so reading a short record touches one cache line; longer text goes to one heap block
// that holds the key and then the value. Keys compare as bytes. Move-only: it owns its block.
class message {
 public:
  static constexpr std::size_t kInlineText = 26;

  message(std::string_view key, std::string_view value, ClientId addr);
  ~message();
  message(message&& other) noexcept;
  message& operator=(message&& other) noexcept;
  message(const message&) = delete;
  message& operator=(const message&) = delete;

  std::string_view key() const;
  std::string_view value() const;
  ClientId addr() const { return addr_; }

  // Replaces the value in place. Allocates only when the key and new value outgrow the room they
  // have (inline, or the block); a block, once taken, is kept when the value shrinks, so a value
  // that grows back into it allocates nothing.
  void setValue(std::string_view value, ClientId addr);

 private:
  // What text_ holds once the text has moved to a block.
  struct Block {
    char* text;
    std::uint32_t keyLength;
    std::uint32_t valueLength;
    std::uint32_t capacity;
  };
  static constexpr std::uint8_t kInBlock = 0xff;  // keyLength_ of a record whose text is in a block

  bool inBlock() const { return keyLength_ == kInBlock; }
  Block block() const;
  void setBlock(const Block& block);
  void moveToBlock(std::string_view key, std::string_view value);
  void release();

  char text_[kInlineText];  // the key's bytes then the value's, or a Block
  std::uint8_t keyLength_;  // inline lengths, or kInBlock
  std::uint8_t valueLength_;
  ClientId addr_;
};

class RecordStore {
 public:
  static constexpr std::size_t kReservedRecords = 16384;

  using MessageList = std::vector<message, LargeArrayAllocator<message>>;

  // Room for `capacity` records before the list grows; the index starts with twice as many
  // slots (rounded up to a power of two) and is rebuilt at twice the size when three quarters
  // full. Small capacities keep the fuzzers' stores cheap to build.
  explicit RecordStore(std::size_t capacity = kReservedRecords);

  // The record with exactly this key, or nullptr.
  const message* find(std::string_view key) const;

  // Overwrites the value and client of the record with this key, keeping its position, or
  // appends a new record at the end.
  void upsert(std::string_view key, std::string_view value, ClientId addr);

  // Starts loading the index slot where `key` is looked up, for a caller that knows its next
  // keys before it needs them.
  void prefetch(std::string_view key) const;

  const MessageList& messages() const { return messages_; }

  // The number of records at which the next new key rebuilds the index.
  std::size_t growthPoint() const { return index_.size() * 3 / 4 + 1; }

  // The 32-bit hash the index keeps of each key; public so tests can find keys that collide.
  static std::uint32_t hashOf(std::string_view key);

 private:
  // An index slot: the key's hash, so a probe passes over other keys without reading their
  // records and a rebuild never reads a record, and the record's position + 1 (0: empty).
  struct Slot {
    std::uint32_t hash;
    std::uint32_t entry;
  };
  using Index = std::vector<Slot, LargeArrayAllocator<Slot>>;

  std::size_t slotFor(std::string_view key, std::uint32_t hash) const;
  void growIndex();

  MessageList messages_;
  Index index_;  // open addressing, linear probing, power-of-two size
};

message new_message(std::string_view key, std::string_view value, ClientId addr);

// Appends to `reply` the retrieval reply for `query`: "key=value" for the record whose key equals
// the query, else "ERROR: Query '<query>' not found.".
void retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply);

// Stores key=value for `addr`: overwrite in place, or append.
void add_or_update(RecordStore& messages, std::string_view key, std::string_view value,
                   ClientId addr);

}  // namespace ledger
