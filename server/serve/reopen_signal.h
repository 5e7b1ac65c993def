// SIGUSR1 and SIGHUP ask the server to reopen log.txt (after a rotation moved it away): SIGHUP
// because that is what daemons do on it, and what a service manager's reload sends, which must
// not end the server. The request is a process-wide flag because a signal handler can reach
// nothing else; it is the one such flag, set only by the handler and taken only by the request
// loop between batches.
#pragma once

namespace ledger {

// Installs the handler for both signals, without SA_RESTART, so that a receive blocked in the
// request loop returns and the loop sees the request at once.
void installReopenSignal();

// True once for each time either signal arrived since the last call (several arrivals in between
// count as one).
bool takeReopenRequest();

}  // namespace ledger
