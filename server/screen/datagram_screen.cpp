// The server's own address.
#include "screen/datagram_screen.h"

namespace ledger {

// Both fields come from the address the system reported for the socket, so isSource compares the
// actual bound port.
OwnAddress OwnAddress::boundTo(const Endpoint& local) {
  OwnAddress own;
  own.bound_ = ipBitsOf(local);
  own.port_ = portOf(local);
  return own;
}

// bound_ stays default; isSource and sentToIpv4 read each datagram's destination instead.
OwnAddress OwnAddress::everyAddress(std::uint16_t port) {
  OwnAddress own;
  own.port_ = port;
  own.everyAddress_ = true;
  return own;
}

}  // namespace ledger
