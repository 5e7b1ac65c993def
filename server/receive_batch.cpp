// Buffers and headers of one recvmmsg.
#include "receive_batch.h"

namespace ledger {

// One allocation holds kCapacity slots of kSlot bytes each. Each header's body and sender address
// pointers are set here once, and they never change afterwards.
ReceiveBatch::ReceiveBatch() : buffers_(new char[kCapacity * kSlot]) {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    bodies_[i] = iovec{buffers_.get() + i * kSlot, kSlot};
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = senders_[i].addr();
    header.msg_iov = &bodies_[i];
    header.msg_iovlen = 1;
  }
}

std::span<mmsghdr> ReceiveBatch::prepare() {
  count_ = 0;
  for (mmsghdr& message : headers_) {
    // The kernel overwrites msg_namelen with each sender's actual length, so it must be reset to
    // the full size before every call.
    message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    message.msg_hdr.msg_flags = 0;
    message.msg_len = 0;
  }
  return headers_;
}

void ReceiveBatch::received(std::size_t count) {
  count_ = count;
  // Only the first count headers were filled in, so only those senders' lengths are taken.
  for (std::size_t i = 0; i < count; ++i) senders_[i].length = headers_[i].msg_hdr.msg_namelen;
}

bool ReceiveBatch::tooLong(std::size_t i) const {
  // The spare byte filled, or the kernel cut the datagram to the buffer.
  return headers_[i].msg_len > kMaxDatagram || (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

std::string_view ReceiveBatch::payload(std::size_t i) const {
  // Points into slot i, so it is valid only until the next receive reuses the buffers.
  return std::string_view(buffers_.get() + i * kSlot, headers_[i].msg_len);
}

}  // namespace ledger
