// SIGUSR1 asks the server to reopen log.txt (after a rotation moved it away). The request is a
// process-wide flag because a signal handler can reach nothing else; it is the one such flag,
// set only by the handler and taken only by the request loop between batches.
#pragma once

namespace ledger {

// Installs the handler, without SA_RESTART, so that a receive blocked in the request loop
// returns and the loop sees the request at once.
void installReopenSignal();

// True once for each time the signal arrived since the last call (several arrivals in between
// count as one).
bool takeReopenRequest();

}  // namespace ledger
