// The server's address and a socket connected to it, for every mode, where a failure to get
// either ends the client with a fatal report; and the version request, by which the client
// registers with the server.
#pragma once

#include <string_view>

#include "core/client_log.h"
#include "core/config.h"
#include "core/error.h"
#include "core/udp_conn.h"
#include "core/unique_fd.h"

// The request that registers a client with the server and asks for its version.
inline constexpr std::string_view kVersionRequest = "version";

// The address of the server in `config`; "Error resolving address:" and the reason, fatal.
[[nodiscard]] Endpoint resolveServerOrExit(const Config& config);

// A socket connected to `serverAddr`; "Error connecting:" and the reason, fatal.
[[nodiscard]] UniqueFd connectOrExit(const Endpoint& serverAddr);

// Sends the version request on `conn` and logs it. A failed send is logged as "Error sending
// version request: " and the reason, the text given back for the caller to show.
[[nodiscard]] Result<void> sendVersionRequest(int conn, const ClientLog& log);
