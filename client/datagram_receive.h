// Receiving one datagram that is waiting on the connected socket, for the requests from the
// command line and the watcher: the rules of the dialogue's receiver, without its deadline and
// with room for any UDP payload.
#pragma once

#include <optional>
#include <string>

#include "error.h"

// The datagram waiting on `conn`, taken without blocking. Nullopt when none is there after all,
// or when what came was the system's report that the server's port is unreachable (a server
// that is down simply does not answer). An error for every other failure, a datagram longer
// than 65535 bytes included: it is never taken in part.
[[nodiscard]] Result<std::optional<std::string>> receiveWaiting(int conn);
