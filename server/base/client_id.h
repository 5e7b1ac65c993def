// The name of a client: an entry of the client table, which the record store also keeps as the
// client whose insertion last set a record. A plain number, so the store needs no client table.
#pragma once

#include <cstdint>

namespace ledger {

using ClientId = std::uint32_t;

}  // namespace ledger
