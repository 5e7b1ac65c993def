// Address bits of IPv4, IPv6 and v4-mapped addresses.
#include "net/ip_bits.h"

#include <arpa/inet.h>

#include <cstring>

namespace ledger {
namespace {

// Reads eight bytes as one big-endian number with the first byte highest, so the result does not
// depend on host byte order.
std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

IpBits ipBitsOf(const in_addr& address) {
  IpBits bits;
  bits.hi = std::uint64_t{ntohl(address.s_addr)} << 32;
  bits.v4 = true;
  return bits;
}

IpBits ipBitsOf(const in6_addr& address) {
  // A v4-mapped address becomes its plain IPv4 bits, so it compares equal to the same sender seen
  // on an IPv4 socket.
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4;
    std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
    return ipBitsOf(v4);
  }
  IpBits bits;
  bits.hi = load64(address.s6_addr);
  bits.lo = load64(address.s6_addr + 8);
  return bits;
}

IpBits ipBitsOf(const Endpoint& endpoint) {
  if (endpoint.family() == AF_INET) {
    return ipBitsOf(reinterpret_cast<const sockaddr_in*>(endpoint.addr())->sin_addr);
  }
  if (endpoint.family() == AF_INET6) {
    return ipBitsOf(reinterpret_cast<const sockaddr_in6*>(endpoint.addr())->sin6_addr);
  }
  return IpBits{};
}

bool isV4Mapped(const Endpoint& endpoint) {
  return endpoint.family() == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(endpoint.addr())->sin6_addr);
}

bool isEveryAddress(const Endpoint& local) {
  // The family check keeps an unknown family, whose bits are also all zero, from counting as every
  // address.
  if (local.family() != AF_INET && local.family() != AF_INET6) return false;
  const IpBits bits = ipBitsOf(local);
  return bits.hi == 0 && bits.lo == 0;
}

}  // namespace ledger
