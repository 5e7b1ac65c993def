// A worker's UDP socket: bound, never connected, so it receives from and sends to anyone, and
// asks the system to report datagrams that could not be delivered (a client's closed port). With
// several workers, each has one, all bound to the same address and port as one SO_REUSEPORT
// group: the kernel hands each sender's datagrams to one socket of it, always the same while the
// group stands. Move-only; closing happens in the destructor, through the descriptor's owner.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "net/delivery_reports.h"
#include "net/endpoint.h"
#include "net/listen_address.h"
#include "net/receive_batch.h"

namespace ledger {

// Invariants: made only by bindTo, so `fd_` is bound to `local_` and asked for delivery
// reports; onEveryAddress_ holds exactly when it was also asked for each datagram's destination.
// Nothing here changes after bindTo (the receive timeout is set once, at start): every call is
// const, and the loop, the sender and the metrics share one const reference.
class UdpSocket {
 public:
  // Binds a socket to `address`. The any-host address becomes one IPv6 socket that also takes
  // IPv4 senders, or the IPv4 any-address where the system has no IPv6.
  // On every local address (the any-host address, or an unspecified literal such as 0.0.0.0,
  // :: or ::ffff:0.0.0.0), each datagram also brings its destination address.
  [[nodiscard]] static Result<UdpSocket> bindTo(const ListenAddress& address);

  // `count` sockets on `address` as one SO_REUSEPORT group (port 0: all on the port the system
  // gives the first); one socket, bound as bindTo binds it, when `count` is 1.
  [[nodiscard]] static Result<std::vector<UdpSocket>> bindGroup(const ListenAddress& address,
                                                                std::size_t count);

  // Ends this socket's receiving: a receive blocked now or made later returns at once with no
  // datagram. The workers' way to stop one another.
  void stopReceiving() const;

  // The address the socket is bound to, its port as the system chose it for port 0.
  const Endpoint& local() const { return local_; }
  // Whether it is on every local address: then the receive tells each datagram's destination.
  bool onEveryAddress() const { return onEveryAddress_; }

  // Blocks until at least one datagram is queued, then takes it and every one queued behind it,
  // up to the batch's capacity, without waiting for more; gives how many. A datagram longer than
  // the protocol allows is taken whole and marked in the batch. Returns at once, with no
  // datagram, when `reports` holds reports not yet handled, when the system has reports of
  // datagrams that could not be delivered (`reports` keeps the port-unreachable ones; other
  // reports are read and dropped), and when a signal interrupts the wait, so that the caller can
  // look at what the signal asked for.
  [[nodiscard]] Result<std::size_t> receive(ReceiveBatch& batch, DeliveryReports& reports) const;

  // Sends each of the prepared datagrams, in order, in as few system calls as the kernel
  // allows (one when it takes them all). Failures are ignored. The system hands a pending
  // report to whichever call comes first, a send as well as a receive: when a send fails, the
  // reports are read at once into `reports`, so that a fan-out to many closed ports cannot fill
  // the error queue (whose room is that of the receive buffer) before they are read.
  void sendEach(std::span<mmsghdr> headers, DeliveryReports& reports) const;

  // From now on a receive that waited `timeout` for a datagram returns at once with none, so
  // that an idle loop still comes round. Set once, at start: a busy loop pays no call for it.
  [[nodiscard]] Result<void> setReceiveTimeout(std::chrono::microseconds timeout) const;

  // The datagrams the kernel dropped on this socket for want of room in its receive buffer, read
  // with one getsockopt (SO_MEMINFO), so that no receive carries ancillary data for them.
  [[nodiscard]] Result<std::uint32_t> kernelDrops() const;

 private:
  [[nodiscard]] static Result<UdpSocket> bindOne(const ListenAddress& address, bool shared);
  UdpSocket(UniqueFd fd, const Endpoint& local, bool onEveryAddress)
      : fd_(std::move(fd)), local_(local), onEveryAddress_(onEveryAddress) {}
  // Reads every queued delivery report; true if there was one.
  bool readReports(DeliveryReports& reports) const;

  UniqueFd fd_;
  Endpoint local_;
  bool onEveryAddress_ = false;
};

// Gathers datagrams into the socket's sends, 64 to a sendmmsg, in the order given. Failures are
// ignored: a datagram that cannot be sent is lost and the rest still go; the reports of closed
// ports read meanwhile are kept in `reports`.
// Invariants: count_ is at most kChunk, and the first count_ headers are queued datagrams whose
// payloads and addresses are borrowed; after flush() count_ is 0. Nothing queued goes out without a
// flush(): the destructor sends nothing.
class DatagramSender {
 public:
  DatagramSender(const UdpSocket& conn, DeliveryReports& reports)
      : conn_(conn), reports_(reports) {}
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // Queues one datagram; `payload` and `to` are borrowed until they are sent, at the latest by
  // flush(). A full chunk is sent first.
  void send(std::string_view payload, const Endpoint& to);
  // Sends what is gathered.
  void flush();

 private:
  static constexpr std::size_t kChunk = 64;

  const UdpSocket& conn_;
  DeliveryReports& reports_;
  std::array<iovec, kChunk> bodies_;
  std::array<mmsghdr, kChunk> headers_;
  std::size_t count_ = 0;
};

}  // namespace ledger
