// The client's UDP socket: resolving "host:port" to the server's address and a socket bound to
// the any-address (the system picks the port) and connected to it, so that every send goes to
// the server and only the server's datagrams are received.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The server's address. No host, or the any-address, means this machine (loopback). A host name
// is looked up; its first IPv4 address is preferred, else its first IPv6 address.
[[nodiscard]] Result<Endpoint> resolveServer(std::string_view host, std::int64_t port);

// A UDP socket bound to the any-address of the server's family, port 0, and connected to
// `serverAddr`.
[[nodiscard]] Result<UniqueFd> connectUdp(const Endpoint& serverAddr);

// The system's send(2), or a stand-in for it in tests.
using SendCall = ssize_t (*)(int, const void*, std::size_t, int);

// Sends `payload` as one datagram on the connected `conn`. A report that the server's port is
// unreachable is no failure of this send, and an interrupted send is made again (see
// udp_conn.cpp).
[[nodiscard]] Result<void> sendDatagram(int conn, std::string_view payload,
                                        SendCall sendCall = ::send);

// "192.0.2.7:2001" or "[2001:db8::1]:2001", for error texts.
[[nodiscard]] std::string endpointText(const Endpoint& endpoint);
