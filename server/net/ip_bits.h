// An IP address as bits that compare and mask cheaply, and where a datagram arrived: what the
// allowed networks and the datagram screen match senders and destinations against. Pure.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "net/endpoint.h"

namespace ledger {

// An IP address as 128 bits, IPv6 big-endian in `hi` and `lo`; an IPv4 address (also one that
// arrived v4-mapped on an IPv6 socket) in the top 32 bits of `hi`, with `v4` set.
struct IpBits {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool v4 = false;

  friend bool operator==(const IpBits&, const IpBits&) = default;
};

IpBits ipBitsOf(const in_addr& address);
IpBits ipBitsOf(const in6_addr& address);
// The bits of an IPv4 or IPv6 endpoint's address; an endpoint of no known family gives none
// (all zero, v4 unset).
IpBits ipBitsOf(const Endpoint& endpoint);

// An IPv6 endpoint whose address is v4-mapped (::ffff:a.b.c.d): how the system gives an IPv4
// sender on an IPv6 socket, and also what an IPv6 datagram can carry as its source.
bool isV4Mapped(const Endpoint& endpoint);

// Whether a listening address is on every local address: 0.0.0.0, ::, and ::ffff:0.0.0.0, which
// the system binds as every IPv4 address of an IPv6 socket.
bool isEveryAddress(const Endpoint& local);

// Where a datagram arrived, as a socket on every local address learns it from the system (the
// address it was sent to). Not known on a socket bound to one address, which needs none.
struct Destination {
  IpBits address;
  bool known = false;
};

}  // namespace ledger
