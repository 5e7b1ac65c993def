// One non-blocking receive, its length checked by MSG_TRUNC.
#include "datagram_receive.h"

#include <sys/socket.h>
#include <cerrno>

namespace {

// The largest UDP payload: a script gets every reply whole, even a refusal that quotes a
// 4096-byte request back.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

Result<std::optional<std::string>> receiveWaiting(int conn) {
  std::string buffer(kMaxDatagram, '\0');
  // MSG_TRUNC makes recv return the datagram's real length, so an oversized one is noticed.
  const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    if (errno == ECONNREFUSED) return std::nullopt;
    return std::unexpected(sysError("recv", errno));
  }
  const auto size = static_cast<std::size_t>(n);
  if (size > kMaxDatagram) {
    return std::unexpected(
        Error{sysError("recv", EMSGSIZE).text + " (" + std::to_string(size) + " bytes)"});
  }
  buffer.resize(size);
  return buffer;
}
