// UDP socket calls of the server.
#include "udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ledger {
namespace {

[[nodiscard]] Result<UniqueFd> openSocket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(sysError("socket", errno));
  return UniqueFd(fd);
}

[[nodiscard]] Result<UniqueFd> openAnyHost(Endpoint& local) {
  auto fd = openSocket(AF_INET6);
  if (fd) {
    const int off = 0;
    if (::setsockopt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) return fd;
  }
  // No IPv6 here, or it cannot take IPv4 senders: fall back to the IPv4 any-address.
  const std::uint16_t port = portOf(local);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  local = Endpoint::of(any);
  return openSocket(AF_INET);
}

}  // namespace

Result<UdpSocket> UdpSocket::bindTo(const ListenAddress& address) {
  Endpoint local = address.endpoint;
  auto fd = address.anyHost ? openAnyHost(local) : openSocket(local.family());
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), local.addr(), local.length) < 0) {
    return std::unexpected(sysError("bind " + addressText(local), errno));
  }
  return UdpSocket(std::move(*fd));
}

Result<std::size_t> UdpSocket::receive(ReceiveBatch& batch) const {
  for (;;) {
    const std::span<mmsghdr> headers = batch.prepare();
    // MSG_WAITFORONE: block for the first datagram only, so a lone request is not held back.
    const int n = ::recvmmsg(fd_.get(), headers.data(), static_cast<unsigned>(headers.size()),
                             MSG_WAITFORONE, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("recvmmsg", errno));
    batch.received(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

void UdpSocket::sendEach(std::span<mmsghdr> messages) const {
  while (!messages.empty()) {
    const int sent =
        ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(messages.size()), 0);
    if (sent < 0 && errno == EINTR) continue;
    // sendmmsg stops before the first datagram that fails, which the next call then reports
    // as -1: skip that one and go on with the rest.
    messages = messages.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 1);
  }
}

}  // namespace ledger
