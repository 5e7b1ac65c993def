// Datagrams gathered for one sendmmsg: an insertion's acknowledgement and its set notices go out
// in order, 64 to a system call, instead of one call each. Payloads and addresses are borrowed
// and must stay valid until the batch is flushed. Used only on the request loop's thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "endpoint.h"

namespace ledger {

class UdpSocket;

class SendBatch {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit SendBatch(const UdpSocket& conn) : conn_(conn) {}
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues one datagram; a full batch is sent first.
  void add(std::string_view payload, const Endpoint& to);

  // Sends what is queued, in the order it was added. Failures are ignored.
  void flush();

 private:
  const UdpSocket& conn_;
  std::array<iovec, kCapacity> bodies_{};
  std::array<mmsghdr, kCapacity> messages_{};
  std::size_t count_ = 0;
};

}  // namespace ledger
