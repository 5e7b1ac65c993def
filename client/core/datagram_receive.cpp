// One receive, its length checked by MSG_TRUNC.
#include "core/datagram_receive.h"

#include <sys/socket.h>
#include <cerrno>

namespace {

// The largest UDP payload.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

Result<std::optional<std::string_view>> receiveDatagram(int conn, std::span<char> buffer,
                                                        ReceiveWait wait) {
  // MSG_TRUNC makes recv return the datagram's real length, so an oversized one is noticed.
  const int flags = MSG_TRUNC | (wait == ReceiveWait::no ? MSG_DONTWAIT : 0);
  const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), flags);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    if (errno == ECONNREFUSED) return std::nullopt;  // the server's port is unreachable
    return std::unexpected(sysError("recv", errno));
  }
  const auto size = static_cast<std::size_t>(n);
  if (size > buffer.size()) {
    return std::unexpected(
        Error{sysError("recv", EMSGSIZE).text + " (" + std::to_string(size) + " bytes)"});
  }
  return std::string_view(buffer.data(), size);
}

Result<std::optional<std::string>> receiveWaiting(int conn) {
  std::string buffer(kMaxDatagram, '\0');
  const auto received = receiveDatagram(conn, buffer, ReceiveWait::no);
  if (!received) return std::unexpected(received.error());
  if (!*received) return std::nullopt;
  buffer.resize((*received)->size());
  return buffer;
}
