// A retrieval's reply from the store.
#include "serve/retrieval.h"

#include "protocol/protocol.h"

namespace ledger {

bool retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply) {
  if (const message* found = messages.find(query)) {
    appendFoundReply(reply, found->key(), found->value());
    return true;
  }
  appendReply(reply, kNotFoundReply, query);
  return false;
}

}  // namespace ledger
