// A UDP endpoint (IPv4 or IPv6 socket address) and the two ways the server writes one down:
// the address text "192.0.2.7:50123" / "[fe80::1%eth0]:50123", used in log lines and as the key
// of the client table, and the bare IP text used in set notices.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace ledger {

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }

  // Copies a sockaddr_in, sockaddr_in6 or a socket address of `size` bytes.
  template <class SocketAddress>
  static Endpoint of(const SocketAddress& address, socklen_t size = sizeof(SocketAddress)) {
    Endpoint endpoint;
    std::memcpy(&endpoint.storage, &address, size);
    endpoint.length = size;
    return endpoint;
  }
};

std::uint16_t portOf(const Endpoint& endpoint);
void setPortOf(Endpoint& endpoint, std::uint16_t port);

// Appends the address text: an IPv4 address (also one that arrived v4-mapped on an IPv6 socket)
// in plain dotted form, an IPv6 address in brackets with "%zone" inside them when it has a scope,
// then ":" and the decimal port.
void appendAddressText(std::string& out, const Endpoint& endpoint);

// Appends the IP text: the address alone, without brackets, zone or port.
void appendIpText(std::string& out, const Endpoint& endpoint);

std::string addressText(const Endpoint& endpoint);
std::string ipText(const Endpoint& endpoint);

}  // namespace ledger
