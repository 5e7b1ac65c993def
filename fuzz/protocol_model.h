// The reference the fuzzers hold the server's request handling to: the protocol as written, with
// records kept in a plain ordered list walked from the first, and the check that compares it with
// the real store. Header-only; fuzz targets only (handler_check.h drives the real handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/keyed_hash.h"
#include "protocol/protocol.h"
#include "store/record_store.h"

namespace ledger::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// The store's hash seed, taken from the whole input, so that an input replays exactly and
// different inputs place their keys differently.
inline HashSeed seedOf(std::string_view input) {
  const std::uint64_t k0 = sipHash13(HashSeed{0x5eed, 0}, input);
  return HashSeed{k0, sipHash13(HashSeed{0x5eed, 1}, input)};
}

// A probe bound small enough that inputs rebuild the table under fresh seeds often.
inline constexpr std::size_t kFuzzProbeBound = 2;

struct ModelRecord {
  std::string key;
  std::string value;
  ClientId addr;
};

class Model {
 public:
  // The reply, with the forms tried in order; an insertion is stored before this returns.
  std::string respond(std::string_view request, ClientId sender) {
    std::string reply;
    respond(request, sender, reply);
    return reply;
  }

  // The same, written into `reply` (cleared first), so that a fuzzer reuses one buffer.
  void respond(std::string_view request, ClientId sender, std::string& reply) {
    reply.clear();
    if (request == "/help") {
      reply += kHelpReply;
    } else if (request == "version") {
      reply += kVersionReply;
    } else if (request.find("version=") != std::string_view::npos) {
      reply += kVersionRefusal;
    } else if (const auto equals = request.find('='); equals == std::string_view::npos) {
      retrieve(request, reply);
    } else {
      const std::string_view value = request.substr(equals + 1);
      insert(request.substr(0, equals), value, sender);
      reply += "INSERTED VALUE '";
      reply += value;
      reply += '\'';
    }
  }

  void insert(std::string_view key, std::string_view value, ClientId sender) {
    for (auto& record : records) {
      if (record.key == key) {
        record.value = value;
        record.addr = sender;
        return;
      }
    }
    records.push_back({std::string(key), std::string(value), sender});
  }

  std::vector<ModelRecord> records;

 private:
  void retrieve(std::string_view query, std::string& reply) const {
    for (const auto& record : records) {
      if (record.key == query) {
        reply += record.key;
        reply += '=';
        reply += record.value;
        return;
      }
    }
    reply += "ERROR: Query '";
    reply += query;
    reply += "' not found.";
  }
};

inline RequestForm expectedForm(std::string_view request) {
  if (request == "/help") return RequestForm::help;
  if (request == "version") return RequestForm::version;
  if (request.find("version=") != std::string_view::npos) return RequestForm::versionRefused;
  if (request.find('=') == std::string_view::npos) return RequestForm::retrieval;
  return RequestForm::insertion;
}

// Same records in the same order, and the table finds each record in its place, which also rules
// out two records with one key (a lookup could find only one of them).
inline void requireStoreMatches(const RecordStore& store, const Model& model) {
  const auto messages = store.messages();
  require(messages.size() == model.records.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    require(messages[i].key() == model.records[i].key);
    require(messages[i].value() == model.records[i].value);
    require(messages[i].addr() == model.records[i].addr);
    require(store.find(messages[i].key()) == &messages[i]);
  }
}

// Input layout of the protocol fuzzers: byte 0 is this input's separator, the rest the datagrams
// between separators. Datagrams longer than the loop's buffer are left out: the loop drops them
// before any handling.
inline std::vector<std::string_view> datagramsOf(std::string_view input) {
  std::vector<std::string_view> datagrams;
  if (input.empty()) return datagrams;
  const char separator = input.front();
  input.remove_prefix(1);
  for (;;) {
    const auto end = input.find(separator);
    const std::string_view datagram = input.substr(0, end);
    if (datagram.size() <= 4096) datagrams.push_back(datagram);
    if (end == std::string_view::npos) return datagrams;
    input.remove_prefix(end + 1);
  }
}

}  // namespace ledger::fuzz
