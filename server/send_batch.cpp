// Gathering of datagrams for sendmmsg.
#include "send_batch.h"

#include "udp_socket.h"

namespace ledger {

void SendBatch::add(std::string_view payload, const Endpoint& to) {
  if (count_ == kCapacity) flush();
  bodies_[count_] = iovec{const_cast<char*>(payload.data()), payload.size()};
  msghdr& header = messages_[count_].msg_hdr;
  header = msghdr{};
  header.msg_name = const_cast<sockaddr*>(to.addr());
  header.msg_namelen = to.length;
  header.msg_iov = &bodies_[count_];
  header.msg_iovlen = 1;
  ++count_;
}

void SendBatch::flush() {
  conn_.sendEach(std::span<mmsghdr>(messages_.data(), count_));
  count_ = 0;
}

}  // namespace ledger
