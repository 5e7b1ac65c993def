// A retrieval's reply from the store.
#include "serve/retrieval.h"

#include "protocol/protocol.h"

namespace ledger {

void retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply) {
  if (const message* found = messages.find(query)) {
    appendFoundReply(reply, found->key(), found->value());
    return;
  }
  appendReply(reply, kNotFoundReply, query);
}

}  // namespace ledger
