// The in-memory record store: `messages`, the records in the order their keys were first
// inserted, kept in a hash table so that a retrieval or an insertion reads one place on average
// instead of walking every record. Single-threaded: only the request loop uses it. It knows no
// request, reply or journal: the request handler asks it, and the journal loads into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_id.h"
#include "base/keyed_hash.h"
#include "store/block_pool.h"
#include "store/large_array.h"

namespace ledger {

// One record, 32 bytes. A key and value of kInlineText bytes together are kept inside the
// record, so reading a short record touches one cache line; longer text goes to one heap block
// that holds the key and then the value. Keys compare as bytes. Move-only: it owns its block.
// A record of a store takes its blocks from the store's pool and hands the one it outgrows back
// to it; one standing alone takes them from the heap and gives them back to it.
class message {
 public:
  static constexpr std::size_t kInlineText = 26;

  message(std::string_view key, std::string_view value, ClientId addr);
  message(std::string_view key, std::string_view value, ClientId addr, BlockPool& blocks);
  // A vacant slot of the store's table: no record, empty key and value. A record moved from is
  // vacant too.
  message() = default;
  ~message();
  message(message&& other) noexcept;
  message& operator=(message&& other) noexcept;
  message(const message&) = delete;
  message& operator=(const message&) = delete;

  std::string_view key() const;
  std::string_view value() const;
  ClientId addr() const { return addr_; }

  // Replaces the value in place. Takes a block from `blocks` only when the key and new value
  // outgrow the room they have (inline, or the block), and then gives the old block back to it; a
  // block, once taken, is kept when the value shrinks, so a value that grows back into it takes
  // nothing.
  void setValue(std::string_view value, ClientId addr, BlockPool& blocks);

  bool vacant() const { return keyLength_ == kVacant; }

  // The heap memory the record holds: its block with the heap's own bookkeeping, or nothing.
  std::size_t heapBytes() const { return inBlock() ? blockHeapBytes(block().capacity) : 0; }
  // The text setValue(value) needs a new block for (0 when the value fits where it is), and what a
  // new record of key and value allocates from the heap, the pool having no free block.
  std::size_t blockTextToSet(std::string_view value) const;
  static std::size_t heapBytesFor(std::string_view key, std::string_view value);

  // key() == k, without building the view first: the probe's comparison.
  bool hasKey(std::string_view k) const {
    if (keyLength_ <= kInlineText) return std::string_view(text_, keyLength_) == k;
    return inBlock() && key() == k;
  }

 private:
  // What text_ holds once the text has moved to a block.
  struct Block {
    char* text;
    std::uint32_t keyLength;
    std::uint32_t valueLength;
    std::uint32_t capacity;
  };
  static constexpr std::uint8_t kInBlock = 0xff;  // keyLength_ when the text is in a block
  static constexpr std::uint8_t kVacant = 0xfe;   // keyLength_ of a slot without a record

  bool inBlock() const { return keyLength_ == kInBlock; }
  static std::size_t blockHeapBytes(std::size_t capacity) { return BlockPool::heapBytes(capacity); }
  Block block() const;
  void setBlock(const Block& block);
  // `blocks` is null for a record standing alone: its blocks come from the heap and go back to it.
  void moveToBlock(std::string_view key, std::string_view value, BlockPool* blocks);
  void release(BlockPool* blocks = nullptr);

  char text_[kInlineText] = {};       // the key's bytes then the value's, or a Block
  std::uint8_t keyLength_ = kVacant;  // inline lengths, or kInBlock, or kVacant
  std::uint8_t valueLength_ = 0;
  ClientId addr_ = 0;
};

// What an insertion the store took did to the record of its key: what a journal needs to know of
// the record it replaced, so that it never asks the store again.
struct Stored {
  bool overwrote = false;        // the key had a record, whose value was replaced in place
  std::size_t oldValueSize = 0;  // the size of the value replaced; 0 for a new record
};

// The records live in an open-addressing hash table, so a retrieval reads one place (the
// record at its home slot, or a neighbour in the same or the next cache line); a list of slot
// numbers in insertion order gives `messages` its order. The table is rebuilt at twice the size
// when four fifths full, which moves records but keeps that order.
//
// Invariants:
// - No two records share a key. The list holds the slot of every record once, in the order the
//   keys were first inserted; every other slot of the table is vacant. Records are never
//   removed, so a record found stays where it is until the next insertion of a new key.
// - Each record is reached from the home slot of its key's hash under the current seed by
//   walking forward (wrapping) over records only: no vacant slot lies between.
// - At most four fifths of the slots hold a record (roomBeforeGrowth()), so every probe ends.
// - heldBytes() is the table's and the list's arrays as allocated plus every block the records
//   took from the heap: those they hold and those they outgrew, which stay free in the pool
//   (freeBlockBytes()) until a later text takes them; so it never falls while the store lives.
//   textBytes() is every key and value. tryUpsert never takes heldBytes() past the bound, not
//   even for a moment of an insertion; upsert may (a journal loads whole), and then only
//   overwrites that take no new memory (a value that fits where the old one was, or that a free
//   block holds) are taken.
// - Single-threaded: only the request loop's thread uses it (a compaction's child reads its own
//   copy of it).
class RecordStore {
  using Table = std::vector<message, LargeArrayAllocator<message>>;
  using Order = std::vector<std::uint32_t, LargeArrayAllocator<std::uint32_t>>;

 public:
  static constexpr std::size_t kReservedRecords = 16384;

  // The records in the order their keys were first inserted: a view, valid until the next
  // insertion of a new key.
  class MessageList {
   public:
    class iterator {
     public:
      iterator(const message* table, const std::uint32_t* at) : table_(table), at_(at) {}
      const message& operator*() const { return table_[*at_]; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      bool operator==(const iterator& other) const { return at_ == other.at_; }

     private:
      const message* table_;
      const std::uint32_t* at_;
    };

    MessageList(const Table& table, const Order& order) : table_(table), order_(order) {}
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const message& operator[](std::size_t position) const { return table_[order_[position]]; }
    iterator begin() const { return {table_.data(), order_.data()}; }
    iterator end() const { return {table_.data(), order_.data() + order_.size()}; }

   private:
    const Table& table_;
    const Order& order_;
  };

  // An insertion whose probe walks past more than this many slots rebuilds the table under a
  // fresh seed. With keys spread by the seed, runs that long are all but impossible at four
  // fifths full; keys that still pile up (a seed found out) get spread again.
  static constexpr std::size_t kProbeBound = 1024;

  // Room for `capacity` records before the table is rebuilt, keys placed by the keyed hash under
  // `seed` (the server's is secret; tests and fuzzers pass fixed ones). Small capacities keep the
  // fuzzers' stores cheap to build; a small `probeBound` lets tests drive the reseeding.
  RecordStore(std::size_t capacity, HashSeed seed, std::size_t probeBound = kProbeBound);
  explicit RecordStore(HashSeed seed) : RecordStore(kReservedRecords, seed) {}

  // The record with exactly this key, or nullptr; valid until the next insertion of a new key.
  const message* find(std::string_view key) const;

  // Overwrites the value and client of the record with this key, keeping its position, or
  // appends a new record at the end. Whatever the bound: a journal loads whole.
  void upsert(std::string_view key, std::string_view value, ClientId addr);

  // The same, unless it would take the memory the store holds past its bound, at the peak of the
  // insertion (a table rebuilt at twice the size holds both tables for a moment, a grown list its
  // old and new arrays, a longer value a new block when no free one holds it, the old one kept
  // free): then nothing changes, the refusal is counted and the result is empty. A new key, or a
  // value that outgrows its room, can be refused; an overwrite that fits where the old value was,
  // or into a free block, never is. The key is hashed once, looked up once and the bound checked
  // once: the one answer to "does the store take it?".
  [[nodiscard]] std::optional<Stored> tryUpsert(std::string_view key, std::string_view value,
                                                ClientId addr);

  // The bound on heldBytes() that tryUpsert keeps to; without one, no insertion is refused.
  static constexpr std::uint64_t kNoBound = UINT64_MAX;
  void setBound(std::uint64_t bytes) { bound_ = bytes; }
  std::uint64_t bound() const { return bound_; }

  // The smallest bound under which tryUpsert(key, value) would take it now: heldBytes() at the
  // insertion's peak, or 0 for an overwrite that takes no new memory. Changes nothing.
  std::uint64_t boundToTake(std::string_view key, std::string_view value) const;

  // The memory the store holds: its table, its ordered list and the heap blocks its records took,
  // free ones included, each as it takes memory once touched.
  std::uint64_t heldBytes() const { return heldBytes_; }

  // The part of heldBytes() in blocks that records outgrew, free for later texts.
  std::uint64_t freeBlockBytes() const { return blocks_.freeBytes(); }

  // How many insertions tryUpsert refused: for the metrics.
  std::uint64_t storeFullRefusals() const { return storeFullRefusals_; }

  // Starts loading the slot where `key` is looked up, for a caller that knows its next keys
  // before it needs them.
  void prefetch(std::string_view key) const;

  MessageList messages() const { return MessageList(table_, order_); }

  // How many records the store holds before the next new key rebuilds the table.
  std::size_t roomBeforeGrowth() const { return roomBeforeGrowth_; }

  // Makes room for `capacity` records at once, so that a known number of records coming in
  // (a journal's, at start) costs one rebuild instead of one per doubling.
  void reserve(std::size_t capacity);

  // The 32-bit hash that places a key under the current seed; public so that tests can find
  // keys that collide.
  std::uint32_t hashOf(std::string_view key) const {
    const std::uint64_t hash = keyedHash(seed_, key);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }

  // How many times a long probe has rebuilt the table under a fresh seed.
  std::uint64_t reseeds() const { return reseeds_; }

  // The bytes of every record's key and value together.
  std::uint64_t textBytes() const { return textBytes_; }

 private:
  std::size_t homeSlot(std::uint32_t hash) const;
  std::size_t slotFor(std::string_view key, std::uint32_t hash) const;
  void rebuild(std::size_t size);
  void reseed();
  std::size_t blockCostAt(std::size_t slot, std::string_view key, std::string_view value) const;
  // heldBytes() at the peak of an insertion at `slot` of a text costing `blockCost`.
  std::uint64_t peakAt(std::size_t slot, std::size_t blockCost) const;
  Stored upsertAt(std::size_t slot, std::uint32_t hash, std::string_view key,
                  std::string_view value, ClientId addr, std::size_t blockCost);
  static std::uint64_t tableBytes(std::size_t slots);
  static std::uint64_t orderBytes(std::size_t capacity);
  // What the list's array grows to when a record is appended to a full one.
  std::size_t grownOrderCapacity() const;

  BlockPool blocks_;  // the blocks records outgrew, free for later texts
  Table table_;
  Order order_;  // slot numbers of the records, in insertion order
  std::size_t roomBeforeGrowth_;
  HashSeed seed_;    // places the keys now
  HashSeed secret_;  // the seed given; fresh seeds are drawn from it
  std::size_t probeBound_;
  std::uint64_t reseeds_ = 0;
  std::uint64_t heldBytes_ = 0;
  std::uint64_t bound_ = kNoBound;
  std::uint64_t storeFullRefusals_ = 0;
  std::uint64_t textBytes_ = 0;
};

message new_message(std::string_view key, std::string_view value, ClientId addr);

// Stores key=value for `addr`: overwrite in place, or append.
void add_or_update(RecordStore& messages, std::string_view key, std::string_view value,
                   ClientId addr);

}  // namespace ledger
