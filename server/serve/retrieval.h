// The answer to a retrieval, read from the store in the protocol's words. Here rather than in the
// protocol, which knows bytes only; called by the request handler, and by tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

#include "store/record_store.h"

namespace ledger {

// Appends to `reply` the retrieval reply for `query`: "key=value" for the record whose key equals
// the query, else "ERROR: Query '<query>' not found.". True when a record was found.
bool retrieve_message(const RecordStore& messages, std::string_view query, std::string& reply);

}  // namespace ledger
