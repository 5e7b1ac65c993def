// The datagrams taken from the socket by one receive: up to 64, each in its own buffer with one
// byte to spare, so that a datagram longer than the protocol allows is recognised as such rather
// than handled in part, with its destination where asked for. Filled by UdpSocket::receive;
// read by the request loop.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/request_limits.h"
#include "net/endpoint.h"
#include "net/ip_bits.h"

namespace ledger {

// Invariants:
// - Header i always points at slot i of `buffers_` (kSlot bytes) and at senders_[i], from the
//   constructor on; after keepDestinations() also at its own control area in `controls_`.
// - size() is the count the last received() gave, 0 after prepare(): the first size() entries
//   are the datagrams of the last receive, valid until the next prepare().
// - destinations_ is meaningful only once destinations are kept.
class ReceiveBatch {
 public:
  static constexpr std::size_t kCapacity = kMaxBatchDatagrams;

  ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::size_t size() const { return count_; }
  // The i-th datagram, in order of arrival: longer than kMaxDatagram (and then not to be
  // handled at all), or its bytes and its sender. Valid until the next receive.
  bool tooLong(std::size_t i) const;
  std::string_view payload(std::size_t i) const;
  const Endpoint& from(std::size_t i) const { return senders_[i]; }
  // The address the i-th datagram was sent to; known only after keepDestinations().
  const Destination& destination(std::size_t i) const { return destinations_[i]; }

  // From now on each datagram brings its destination address (the socket must be
  // asked for them, see UdpSocket): its control buffer is allocated here, once.
  void keepDestinations();

  // For the receive: every header made ready for a new datagram.
  std::span<mmsghdr> prepare();
  // For the receive: the first `count` headers hold datagrams.
  void received(std::size_t count);

 private:
  static constexpr std::size_t kSlot = kMaxDatagram + 1;

  std::unique_ptr<char[]> buffers_;  // kCapacity slots of kSlot bytes
  std::array<iovec, kCapacity> bodies_{};
  std::array<mmsghdr, kCapacity> headers_{};
  std::array<Endpoint, kCapacity> senders_{};
  std::size_t count_ = 0;
  // Room for each datagram's ancillary data (its IPv4 or IPv6 packet information), when
  // destinations are kept; else null.
  static constexpr std::size_t kControl = 64;
  std::unique_ptr<char[]> controls_;
  std::array<Destination, kCapacity> destinations_{};
};

}  // namespace ledger
