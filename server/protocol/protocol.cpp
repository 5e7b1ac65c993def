// Request forms, the replies, the set notice, and the recognition of replies.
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

void appendFoundReply(std::string& reply, std::string_view key, std::string_view value) {
  reply += key;
  reply += '=';
  reply += value;
}

void appendSetNotice(std::string& out, std::string_view senderIp, std::string_view key) {
  out += senderIp;
  out += " set value for ";
  out += key;
}

}  // namespace ledger
