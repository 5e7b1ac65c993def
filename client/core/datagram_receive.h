// Receiving one datagram on the connected socket, for every mode: the dialogue's receiver
// thread, the requests from the command line and the watcher. A datagram too long for the
// caller's buffer is an error, never taken in part; a server that is down simply does not
// answer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

// Whether a receive waits: not at all, or for as long as the socket's receive timeout
// (SO_RCVTIMEO) lets it.
enum class ReceiveWait { no, upToTimeout };

// The datagram on `conn`, received into `buffer`, whose size is the longest datagram taken.
// Nullopt when none came (nothing waiting, the timeout, an interruption) or when what came was
// the system's report that the server's port is unreachable. An error for every other failure
// and for a datagram longer than `buffer`.
[[nodiscard]] Result<std::optional<std::string_view>> receiveDatagram(int conn,
                                                                      std::span<char> buffer,
                                                                      ReceiveWait wait);

// The datagram waiting on `conn`, taken without blocking, with room for any UDP payload (65535
// bytes): for scripts, which get every reply whole, even a refusal that quotes a 4096-byte
// request back.
[[nodiscard]] Result<std::optional<std::string>> receiveWaiting(int conn);
