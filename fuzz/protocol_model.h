// The reference the protocol fuzzers hold the server's request handling to: the protocol as
// written, with records kept in a plain ordered list walked from the first, and the checks that
// compare it with the real store after each datagram. Header-only; fuzz targets only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "record_store.h"

namespace ledger::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

struct ModelRecord {
  std::string key;
  std::string value;
  ClientId addr;
};

class Model {
 public:
  // The reply, with the forms tried in order; an insertion is stored before this returns.
  std::string respond(std::string_view request, ClientId sender) {
    if (request == "/help") return std::string(kHelpReply);
    if (request == "version") return std::string(kVersionReply);
    if (request.find("version=") != std::string_view::npos) return std::string(kVersionRefusal);
    const auto equals = request.find('=');
    if (equals == std::string_view::npos) {
      for (const auto& record : records) {
        if (record.key == request) return record.key + "=" + record.value;
      }
      return "ERROR: Query '" + std::string(request) + "' not found.";
    }
    const std::string key(request.substr(0, equals));
    const std::string value(request.substr(equals + 1));
    insert(key, value, sender);
    return "INSERTED VALUE '" + value + "'";
  }

  void insert(const std::string& key, const std::string& value, ClientId sender) {
    for (auto& record : records) {
      if (record.key == key) {
        record.value = value;
        record.addr = sender;
        return;
      }
    }
    records.push_back({key, value, sender});
  }

  std::vector<ModelRecord> records;
};

inline RequestKind expectedKind(std::string_view request) {
  if (request == "/help") return RequestKind::help;
  if (request == "version") return RequestKind::version;
  if (request.find("version=") != std::string_view::npos) return RequestKind::versionRefused;
  if (request.find('=') == std::string_view::npos) return RequestKind::retrieval;
  return RequestKind::insertion;
}

// Same records in the same order, and the index finds each record in its place, which also rules
// out two records with one key (the index could find only one of them).
inline void requireStoreMatches(const RecordStore& store, const Model& model) {
  const auto& messages = store.messages();
  require(messages.size() == model.records.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    require(messages[i].key() == model.records[i].key);
    require(messages[i].value() == model.records[i].value);
    require(messages[i].addr() == model.records[i].addr);
    require(store.find(messages[i].key()) == &messages[i]);
  }
}

// Handles one datagram on both sides and requires the same form and the same reply.
inline void requireSameReply(RecordStore& store, Model& model, std::string_view request,
                             ClientId sender, std::string& reply) {
  const RequestKind kind = ledger::respond(store, request, sender, reply);
  require(kind == expectedKind(request));
  require(reply == model.respond(request, sender));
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
