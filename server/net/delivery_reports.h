// The addresses the system reported unreachable (a client's closed port), read from the socket's
// error queue by a receive or by a send, in the order of the reports. Owned by the request loop,
// which hands it to the receive and to the sends, and has the handler forget those clients
// before the datagrams of the next receive are handled.
#pragma once

#include <span>
#include <vector>

#include "net/endpoint.h"

namespace ledger {

// Invariants: the addresses are in the order reported, repeats kept. While any is held the
// socket's receive returns at once without a datagram, so that they are handled first; they are
// dropped only by clear(), once the handler has forgotten those clients.
class DeliveryReports {
 public:
  void add(const Endpoint& address) { unreachable_.push_back(address); }
  bool empty() const { return unreachable_.empty(); }
  std::span<const Endpoint> unreachable() const { return unreachable_; }
  // Every report is handled: the capacity is kept.
  void clear() { unreachable_.clear(); }

 private:
  std::vector<Endpoint> unreachable_;
};

}  // namespace ledger
