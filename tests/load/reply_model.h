// What the server must answer, worked out independently of it: the request forms in order and a
// plain map of records. Used by the load tests to check every reply they receive.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/protocol.h"

namespace ledger::load {

class ReplyModel {
 public:
  std::string reply(std::string_view request) {
    if (request == "/help") return std::string(kHelpReply);
    if (request == "version") return std::string(kVersionReply);
    if (request.find("version=") != std::string_view::npos) return std::string(kVersionRefusal);
    const auto equals = request.find('=');
    if (equals == std::string_view::npos) {
      const auto found = records_.find(std::string(request));
      if (found == records_.end()) return "ERROR: Query '" + std::string(request) + "' not found.";
      return found->first + "=" + found->second;
    }
    const std::string value(request.substr(equals + 1));
    records_[std::string(request.substr(0, equals))] = value;
    return "INSERTED VALUE '" + value + "'";
  }

  std::size_t records() const { return records_.size(); }

 private:
  std::unordered_map<std::string, std::string> records_;
};

}  // namespace ledger::load
