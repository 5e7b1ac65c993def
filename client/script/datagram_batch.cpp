// The batch calls and their error rules.
#include "script/datagram_batch.h"

#include <cerrno>

namespace {

// The largest UDP payload, and one byte more, so that a longer datagram shows as truncated.
constexpr std::size_t kRoom = 65536;

}  // namespace

Result<void> sendDatagrams(int conn, std::span<const std::string_view> payloads) {
  std::vector<iovec> vectors(payloads.size());
  std::vector<mmsghdr> headers(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    vectors[i].iov_base = const_cast<char*>(payloads[i].data());
    vectors[i].iov_len = payloads[i].size();
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  // refusals counts ECONNREFUSED reports in a row for the datagram at index sent; any progress
  // resets it.
  std::size_t sent = 0;
  int refusals = 0;
  while (sent < headers.size()) {
    const int n =
        ::sendmmsg(conn, headers.data() + sent, static_cast<unsigned>(headers.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      refusals = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A refused call is repeated from the same datagram; on the second refusal in a row that
    // datagram is skipped. For example, with three payloads and the first refused twice, the loop
    // goes on from the second.
    if (n < 0 && errno == ECONNREFUSED) {
      if (++refusals == 2) {  // the datagram counts as sent
        ++sent;
        refusals = 0;
      }
      continue;
    }
    // A result of zero carries no errno, so it is reported as EIO.
    return std::unexpected(sysError("sendmmsg", n < 0 ? errno : EIO));
  }
  return {};
}

ReceiveBatch::ReceiveBatch()
    : buffers_(kDatagrams * kRoom), vectors_(kDatagrams), headers_(kDatagrams) {
  received_.reserve(kDatagrams);
}

Result<std::span<const std::string_view>> ReceiveBatch::receive(int conn) {
  // The headers are rebuilt on every call because recvmmsg writes msg_len and msg_flags into them;
  // datagram i always lands in the slot starting at i * kRoom.
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    vectors_[i].iov_base = buffers_.data() + i * kRoom;
    vectors_[i].iov_len = kRoom;
    headers_[i] = mmsghdr{};
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  received_.clear();
  const int n = ::recvmmsg(conn, headers_.data(), kDatagrams, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return received_;
    if (errno == ECONNREFUSED) return received_;  // the server's port is unreachable
    return std::unexpected(sysError("recvmmsg", errno));
  }
  for (int i = 0; i < n; ++i) {
    const auto& header = headers_[static_cast<std::size_t>(i)];
    // A payload that fills all kRoom bytes may have been cut, so it counts as truncated just like
    // one flagged MSG_TRUNC.
    if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || header.msg_len >= kRoom) {
      return std::unexpected(sysError("recvmmsg", EMSGSIZE));
    }
    received_.emplace_back(buffers_.data() + static_cast<std::size_t>(i) * kRoom, header.msg_len);
  }
  return received_;
}
