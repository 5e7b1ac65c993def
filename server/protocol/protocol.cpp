// Request forms, their replies and the set notice.
#include "protocol/protocol.h"

namespace ledger {

RequestKind classify(std::string_view request) {
  if (request == kHelpRequest) return RequestKind::help;
  if (request == kVersionRequest) return RequestKind::version;
  if (request.find("version=") != std::string_view::npos) return RequestKind::versionRefused;
  if (request.find('=') == std::string_view::npos) return RequestKind::retrieval;
  return RequestKind::insertion;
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

Insertion splitInsertion(std::string_view request) {
  const auto equals = request.find('=');
  return Insertion{request.substr(0, equals), request.substr(equals + 1)};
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

RequestKind respond(RecordStore& messages, std::string_view request, ClientId sender,
                    std::string& reply, std::string_view& insertedKey) {
  reply.clear();
  const RequestKind kind = classify(request);
  switch (kind) {
    case RequestKind::help:
      reply += kHelpReply;
      break;
    case RequestKind::version:
      reply += kVersionReply;
      break;
    case RequestKind::versionRefused:
      reply += kVersionRefusal;
      break;
    case RequestKind::retrieval:
      retrieve_message(messages, request, reply);
      break;
    case RequestKind::storeFull:  // not a form of its own: classify never gives it
    case RequestKind::insertion: {
      const Insertion insertion = splitInsertion(request);
      if (!messages.tryUpsert(insertion.key, insertion.value, sender)) {
        appendReply(reply, kStoreFullReply, insertion.key);
        return RequestKind::storeFull;
      }
      appendReply(reply, kInsertedReply, insertion.value);
      insertedKey = insertion.key;
      break;
    }
  }
  return kind;
}

RequestKind respond(RecordStore& messages, std::string_view request, ClientId sender,
                    std::string& reply) {
  std::string_view insertedKey;
  return respond(messages, request, sender, reply, insertedKey);
}

}  // namespace ledger
