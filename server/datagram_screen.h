// The screen every datagram passes before it is handled: a sender outside the allowed networks,
// the server's own address and port, and a datagram that is itself one of the server's replies
// are ignored (no reply, no registration, no line of their own), so that the server can be made
// neither a reflector toward others nor one end of a loop. Pure: the receive supplies each
// datagram's destination when the socket listens on every local address.
#pragma once

#include <cstdint>
#include <string_view>

#include "allowed_networks.h"
#include "endpoint.h"

namespace ledger {

enum class Ignored : std::uint8_t { no, outsideNetworks, ownAddress, reply };

// True for a datagram that one of the server's replies could be: "ERROR: Query '…' not found.",
// "INSERTED VALUE '…'", "ERROR: Store full, '…' not inserted." and "ERROR: Journal full, '…' not
// inserted.". Such a text is never answered, so that two servers cannot feed each other.
bool isServerReply(std::string_view payload);

// Where a datagram arrived, as a socket on every local address learns it from the system: the
// address it was sent to and the interface it came in on. Not known on a socket bound to one
// address, which needs neither.
struct Destination {
  IpBits address;
  std::uint32_t interface = 0;
  bool known = false;
};

// Where the server itself sends from.
class OwnAddress {
 public:
  // A socket bound to one address: `local` as the system bound it (its port included).
  static OwnAddress boundTo(const Endpoint& local);
  // A socket on every local address, at `port`. Datagrams this machine sends itself arrive on
  // the loopback interface, `loopback` (its index); from the server's port, on every address,
  // only the server can send.
  static OwnAddress everyAddress(std::uint16_t port, std::uint32_t loopback);

  // Whether `source` is the server's own address and port: on a socket bound to one address,
  // that address; on a socket on every address, the datagram's own destination, or any address
  // when it came over the loopback interface. A datagram whose destination the system did not
  // tell is judged by its sender's port and address only against what is known.
  bool isSource(const Endpoint& source, const Destination& destination) const {
    if (portOf(source) != port_) return false;
    if (!everyAddress_) return ipBitsOf(source) == bound_;
    if (!destination.known) return false;
    return destination.interface == loopback_ || ipBitsOf(source) == destination.address;
  }
  bool needsDestinations() const { return everyAddress_; }

 private:
  IpBits bound_;
  std::uint16_t port_ = 0;
  std::uint32_t loopback_ = 0;
  bool everyAddress_ = false;
};

class DatagramScreen {
 public:
  DatagramScreen(AllowedNetworks allowed, OwnAddress own)
      : allowed_(std::move(allowed)), own_(own) {}

  // Why the datagram from `source` to `destination` is ignored, the first reason that applies
  // in this order: outside the networks, from the server's own address, a reply; or no. A
  // datagram too long to be handled is looked at by its sender only (pass an empty payload).
  Ignored check(std::string_view payload, const Endpoint& source,
                const Destination& destination) const {
    if (!allowed_.allows(source)) return Ignored::outsideNetworks;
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
