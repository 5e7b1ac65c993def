// Turns the command line's host and port into the address the server binds: the listening
// address text ("[::1]:2001", "-p:3000"), its split into host and port, and their resolution
// (numeric, or through the system's resolver and service table). No socket is touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/endpoint.h"

namespace ledger {

// A host holding a colon is bracketed: "[" host "]:" port; any other host is host ":" port.
std::string listeningText(std::string_view hostname, std::string_view port);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits an address text at its port colon; a bracketed host loses its brackets. Fails on a
// missing port, unbalanced or nested brackets, and an unbracketed host holding a colon.
[[nodiscard]] Result<HostPort> splitHostPort(std::string_view text);

// An optional sign and decimal digits give the number (0 to 65535, else an error), the empty
// text gives 0, and any other text is looked up as a UDP service name.
[[nodiscard]] Result<std::uint16_t> resolvePort(std::string_view port);

struct ListenAddress {
  Endpoint endpoint;
  // The empty host: every local address. Bound as one IPv6 socket that also takes IPv4 senders
  // where the system allows it, else as the IPv4 any-address (see UdpSocket::bindTo).
  bool anyHost = false;
};

// Resolves a listening address text. A numeric host (IPv4, IPv6, IPv6 with "%zone") is used as
// written; a host name is looked up and its first IPv4 address taken (its first address when it
// has none).
[[nodiscard]] Result<ListenAddress> resolveUdpAddress(std::string_view text);

}  // namespace ledger
