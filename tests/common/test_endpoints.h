// Endpoints for tests, built from an IP literal and a port (and an IPv6 scope).
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "net/endpoint.h"

namespace ledger::testing {

inline Endpoint v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return Endpoint::of(a);
}

inline Endpoint v6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  return Endpoint::of(a);
}

}  // namespace ledger::testing
