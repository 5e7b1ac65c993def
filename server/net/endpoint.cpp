// Address texts of endpoints, as the log and the client table write them.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace ledger {
namespace {

// This is true for ::ffff:a.b.c.d, the form in which an IPv4 peer appears on an IPv6 socket.
bool isV4Mapped(const sockaddr_in6& a) { return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr); }

void appendV4(std::string& out, const void* addr) {
  char text[INET_ADDRSTRLEN];
  out += ::inet_ntop(AF_INET, addr, text, sizeof text);
}

// The IP text of an IPv6 address, mapped IPv4 addresses written dotted.
void appendV6Ip(std::string& out, const sockaddr_in6& a) {
  if (isV4Mapped(a)) {
    appendV4(out, &a.sin6_addr.s6_addr[12]);
    return;
  }
  char text[INET6_ADDRSTRLEN];
  out += ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
}

// The zone is the interface's name, or its decimal index when the system knows no name for it.
void appendZone(std::string& out, std::uint32_t scope) {
  char name[IF_NAMESIZE];
  // if_indextoname returns null for an index that has no interface; scope 3 is then written as
  // "3".
  if (::if_indextoname(scope, name) != nullptr) {
    out += name;
  } else {
    out += std::to_string(scope);
  }
}

}  // namespace

std::uint16_t portOf(const Endpoint& e) {
  // Any family other than AF_INET is treated as sockaddr_in6; the stored port is in network order
  // and is converted to host order here.
  if (e.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(e.addr())->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(e.addr())->sin6_port);
}

void setPortOf(Endpoint& e, std::uint16_t port) {
  if (e.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(e.addr())->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(e.addr())->sin6_port = htons(port);
  }
}

void appendIpText(std::string& out, const Endpoint& endpoint) {
  if (endpoint.family() == AF_INET) {
    appendV4(out, &reinterpret_cast<const sockaddr_in*>(endpoint.addr())->sin_addr);
  } else if (endpoint.family() == AF_INET6) {
    appendV6Ip(out, *reinterpret_cast<const sockaddr_in6*>(endpoint.addr()));
  }
}

void appendAddressText(std::string& out, const Endpoint& endpoint) {
  const bool bracketed = endpoint.family() == AF_INET6 &&
                         !isV4Mapped(*reinterpret_cast<const sockaddr_in6*>(endpoint.addr()));
  if (bracketed) out += '[';
  appendIpText(out, endpoint);
  if (bracketed) {
    const auto scope = reinterpret_cast<const sockaddr_in6*>(endpoint.addr())->sin6_scope_id;
    // A scope of 0 means no zone, so no '%' appears; fe80::1 with the scope of eth0 and port 50123
    // gives "[fe80::1%eth0]:50123".
    if (scope != 0) {
      out += '%';
      appendZone(out, scope);
    }
    out += ']';
  }
  out += ':';
  out += std::to_string(portOf(endpoint));
}

std::string addressText(const Endpoint& endpoint) {
  std::string out;
  appendAddressText(out, endpoint);
  return out;
}

std::string ipText(const Endpoint& endpoint) {
  std::string out;
  appendIpText(out, endpoint);
  return out;
}

}  // namespace ledger
