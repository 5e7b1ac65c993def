// The in-memory record store: `messages`, the records in the order their keys were first
// inserted, plus a hash index from key to position so that a retrieval or an insertion costs
// O(1) on average instead of a walk of every record. Single-threaded: only the request loop uses
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ledger {

// Names an entry of the client table: the client whose insertion last set a record.
using ClientId = std::uint32_t;

// One record. Key and value share one string, so a record costs one allocation (none at all when
// both fit the string's inline buffer); keys compare as bytes.
class message {
 public:
  message(std::string_view key, std::string_view value, ClientId addr);

  std::string_view key() const { return std::string_view(text_).substr(0, keyLength_); }
  std::string_view value() const { return std::string_view(text_).substr(keyLength_); }
  ClientId addr() const { return addr_; }

  // Replaces the value in place; allocates only when the new value outgrows the old capacity.
  void setValue(std::string_view value, ClientId addr);

 private:
  std::string text_;  // the key's bytes, then the value's
  std::uint32_t keyLength_;
  ClientId addr_;
};

class RecordStore {
 public:
  static constexpr std::size_t kReservedRecords = 16384;

  // Room for `capacity` records before the list or the index grows.
  explicit RecordStore(std::size_t capacity = kReservedRecords);

  // The record with exactly this key, or nullptr.
  const message* find(std::string_view key) const;

  // Overwrites the value and client of the record with this key, keeping its position, or
  // appends a new record at the end.
  void upsert(std::string_view key, std::string_view value, ClientId addr);

  const std::vector<message>& messages() const { return messages_; }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // slots hold position + 1

  std::size_t slotFor(std::string_view key) const;
  void growIndex();

  std::vector<message> messages_;
  std::vector<std::uint32_t> index_;  // open addressing, linear probing, power-of-two size
};

message new_message(std::string_view key, std::string_view value, ClientId addr);

// Appends to `reply` the retrieval reply for `query`: "key=value" for the record whose key equals
// the query, else "ERROR: Query '<query>' not found.".
void retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply);

// Stores key=value for `addr`: overwrite in place, or append.
void add_or_update(RecordStore& messages, std::string_view key, std::string_view value,
                   ClientId addr);

}  // namespace ledger
