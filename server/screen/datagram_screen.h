// The screen every datagram passes before it is handled: a sender outside the allowed networks
// (or an IPv6 datagram forged from a v4-mapped source), the server's own address and port, and a
// datagram that is itself one of the server's replies are ignored (no reply, no registration, no
// line of their own), so that the server can be made neither a reflector toward others nor one
// end of a loop. Pure: the receive supplies each datagram's destination when the socket listens
// on every local address.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/endpoint.h"
#include "net/ip_bits.h"
#include "protocol/protocol.h"
#include "screen/allowed_networks.h"

namespace ledger {

enum class Ignored : std::uint8_t { no, outsideNetworks, ownAddress, reply };

// Where the server itself sends from.
class OwnAddress {
 public:
  // A socket bound to one address: `local` as the system bound it (its port included).
  static OwnAddress boundTo(const Endpoint& local);
  // A socket on every local address, at `port`: a datagram's own destination is the address of
  // the server it reached.
  static OwnAddress everyAddress(std::uint16_t port);

  // Whether `source` is the server's own address and port: on a socket bound to one address,
  // that address; on a socket on every address, the datagram's destination. (A datagram forged
  // from another of this machine's addresses is answered once: that reply, sent from the
  // address to itself, is the one ignored.) A destination the system did not tell is no match.
  bool isSource(const Endpoint& source, const Destination& destination) const {
    if (portOf(source) != port_) return false;
    if (!everyAddress_) return ipBitsOf(source) == bound_;
    return destination.known && ipBitsOf(source) == destination.address;
  }
  bool needsDestinations() const { return everyAddress_; }

  // Whether the datagram was sent to an IPv4 address (plain, or v4-mapped on an IPv6 socket): on
  // a socket bound to one address, whether that address is one; on every address, whether the
  // destination the system told is. A destination the system did not tell is not one.
  bool sentToIpv4(const Destination& destination) const {
    if (!everyAddress_) return bound_.v4;
    return destination.known && destination.address.v4;
  }

 private:
  IpBits bound_;
  std::uint16_t port_ = 0;
  bool everyAddress_ = false;
};

// Whether `source` is a v4-mapped address forged in an IPv6 datagram. The system gives an IPv4
// datagram on an IPv6 socket a v4-mapped source and a v4-mapped destination; an IPv6 datagram
// keeps the addresses written in it, and no IPv6 host has a v4-mapped address of its own. A
// mapped source in a datagram not sent to an IPv4 address would be taken for that IPv4 sender
// (::ffff:127.0.0.1 for the loopback, which `local` allows) and answered over IPv4.
inline bool isForgedMappedSource(const Endpoint& source, bool sentToIpv4) {
  return isV4Mapped(source) && !sentToIpv4;
}

// Invariant: built once at start and never changed after, so checks are const and take no lock;
// a loop on another thread could share it as it is.
class DatagramScreen {
 public:
  DatagramScreen(AllowedNetworks allowed, OwnAddress own)
      : allowed_(std::move(allowed)), own_(own) {}

  // Why the datagram from `source` to `destination` is ignored, the first reason that applies
  // in this order: outside the networks (a forged v4-mapped source is outside every network,
  // also under `any`), from the server's own address, a reply; or no. A datagram too long to be
  // handled is looked at by its sender only (pass an empty payload).
  Ignored check(std::string_view payload, const Endpoint& source,
                const Destination& destination) const {
    if (isForgedMappedSource(source, own_.sentToIpv4(destination)) || !allowed_.allows(source)) {
      return Ignored::outsideNetworks;
    }
    if (own_.isSource(source, destination)) return Ignored::ownAddress;
    if (isServerReply(payload)) return Ignored::reply;
    return Ignored::no;
  }

  const OwnAddress& own() const { return own_; }

 private:
  AllowedNetworks allowed_;
  OwnAddress own_;
};

}  // namespace ledger
