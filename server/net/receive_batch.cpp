// Buffers and headers of one recvmmsg.
#include "net/receive_batch.h"

#include <netinet/in.h>

#include <cstring>

namespace ledger {

ReceiveBatch::ReceiveBatch() : buffers_(new char[kCapacity * kSlot]) {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    bodies_[i] = iovec{buffers_.get() + i * kSlot, kSlot};
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = senders_[i].addr();
    header.msg_iov = &bodies_[i];
    header.msg_iovlen = 1;
  }
}

void ReceiveBatch::keepDestinations() {
  if (controls_) return;
  // Aligned for cmsghdr: new[] of char aligns for any fundamental type.
  controls_.reset(new char[kCapacity * kControl]);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    headers_[i].msg_hdr.msg_control = controls_.get() + i * kControl;
  }
}

std::span<mmsghdr> ReceiveBatch::prepare() {
  count_ = 0;
  const std::size_t control = controls_ ? kControl : 0;
  for (mmsghdr& message : headers_) {
    message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    message.msg_hdr.msg_controllen = control;
    message.msg_hdr.msg_flags = 0;
    message.msg_len = 0;
  }
  return headers_;
}

namespace {

// The destination of a datagram from its packet information in the ancillary data (IPv4 or
// IPv6; an IPv4 datagram on an IPv6 socket brings the IPv6 one, its address v4-mapped).
Destination destinationOf(const msghdr& header) {
  Destination destination;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      destination.address = ipBitsOf(info.ipi6_addr);
      destination.known = true;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      destination.address = ipBitsOf(info.ipi_addr);
      destination.known = true;
    }
  }
  return destination;
}

}  // namespace

void ReceiveBatch::received(std::size_t count) {
  count_ = count;
  for (std::size_t i = 0; i < count; ++i) {
    const msghdr& header = headers_[i].msg_hdr;
    senders_[i].length = header.msg_namelen;
    if (controls_) destinations_[i] = destinationOf(header);
  }
}

bool ReceiveBatch::tooLong(std::size_t i) const {
  // The spare byte filled, or the kernel cut the datagram to the buffer.
  return headers_[i].msg_len > kMaxDatagram || (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

std::string_view ReceiveBatch::payload(std::size_t i) const {
  return std::string_view(buffers_.get() + i * kSlot, headers_[i].msg_len);
}

}  // namespace ledger
