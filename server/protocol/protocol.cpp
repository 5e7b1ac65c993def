// Request forms, their replies and the set notice.
#include "protocol/protocol.h"

namespace ledger {

ParsedRequest parseRequest(std::string_view datagram) {
  using enum RequestForm;
  if (datagram == kHelpRequest) return {datagram, help, {}, {}};
  if (datagram == kVersionRequest) return {datagram, version, {}, {}};
  if (datagram.find("version=") != std::string_view::npos) {
    return {datagram, versionRefused, {}, {}};
  }
  const auto equals = datagram.find('=');
  if (equals == std::string_view::npos) return {datagram, retrieval, datagram, {}};
  return {datagram, insertion, datagram.substr(0, equals), datagram.substr(equals + 1)};
}

void appendReply(std::string& reply, const FramedReply& frame, std::string_view text) {
  reply += frame.head;
  reply += text;
  reply += frame.tail;
}

// A text that begins with the head and ends with the tail, the two not overlapping.
bool isServerReply(std::string_view datagram) {
  for (const FramedReply& frame :
       {kNotFoundReply, kInsertedReply, kStoreFullReply, kJournalFullReply}) {
    if (datagram.size() >= frame.head.size() + frame.tail.size() &&
        datagram.starts_with(frame.head) && datagram.ends_with(frame.tail)) {
      return true;
    }
  }
  return false;
}

void retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply) {
  if (const message* found = messages.find(query)) {
    reply += found->key();
    reply += '=';
    reply += found->value();
    return;
  }
  appendReply(reply, kNotFoundReply, query);
}

void appendSetNotice(std::string& out, const Endpoint& sender, std::string_view key) {
  appendIpText(out, sender);
  out += " set value for ";
  out += key;
}

}  // namespace ledger
