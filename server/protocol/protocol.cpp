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

void appendStoreFull(std::string& reply, std::string_view key) {
  reply += kStoreFullHead;
  reply += key;
  reply += kNotInsertedTail;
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
  reply += "ERROR: Query '";
  reply += query;
  reply += "' not found.";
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
        appendStoreFull(reply, insertion.key);
        return RequestKind::storeFull;
      }
      reply += "INSERTED VALUE '";
      reply += insertion.value;
      reply += '\'';
      insertedKey = insertion.key;
      break;
    }
  }
  return kind;
}

void journalFullReply(std::string& reply, std::string_view key) {
  reply.clear();
  reply += kJournalFullHead;
  reply += key;
  reply += kNotInsertedTail;
}

RequestKind respond(RecordStore& messages, std::string_view request, ClientId sender,
                    std::string& reply) {
  std::string_view insertedKey;
  return respond(messages, request, sender, reply, insertedKey);
}

}  // namespace ledger
