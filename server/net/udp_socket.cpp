// UDP socket calls of the server.
#include "net/udp_socket.h"

#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "net/ip_bits.h"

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

// Delivery reports in the error queue: IP_RECVERR for IPv4 (also IPv4 senders of an IPv6
// socket), IPV6_RECVERR for IPv6.
[[nodiscard]] Result<void> askForReports(int fd, int family) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0 && family == AF_INET) {
    return std::unexpected(sysError("setsockopt IP_RECVERR", errno));
  }
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) < 0) {
    return std::unexpected(sysError("setsockopt IPV6_RECVERR", errno));
  }
  return {};
}

// The errors the system gives an ICMP or ICMPv6 report of a datagram that could not be
// delivered. The socket's pending error is one of these even when the error queue had no room
// for the report itself (its room is that of the receive buffer).
bool isDeliveryReport(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EACCES:
    case EPROTO:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// A report that a datagram reached the host of its destination but no socket held its port.
bool isPortUnreachable(const msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err report;
    std::memcpy(&report, CMSG_DATA(c), sizeof report);
    const bool fromIcmp =
        report.ee_origin == SO_EE_ORIGIN_ICMP || report.ee_origin == SO_EE_ORIGIN_ICMP6;
    return fromIcmp && report.ee_errno == ECONNREFUSED;
  }
  return false;
}

// Each datagram's destination address: IP_PKTINFO for an IPv4 socket,
// IPV6_RECVPKTINFO for an IPv6 one (also for its IPv4 senders, whose address comes v4-mapped).
[[nodiscard]] Result<void> askForDestinations(int fd, int family) {
  const int on = 1;
  const bool v4 = family == AF_INET;
  const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int name = v4 ? IP_PKTINFO : IPV6_RECVPKTINFO;
  if (::setsockopt(fd, level, name, &on, sizeof on) < 0) {
    return std::unexpected(
        sysError(v4 ? "setsockopt IP_PKTINFO" : "setsockopt IPV6_RECVPKTINFO", errno));
  }
  return {};
}

}  // namespace

Result<UdpSocket> UdpSocket::bindTo(const ListenAddress& address) {
  return bindOne(address, false);
}

// A plain socket is bound first, as one worker's would be, and let go: a port that another
// socket holds is refused as it always was, instead of this group joining a group of another
// process of the same user (the kernel lets only the same user join) and sharing its datagrams
// in silence. The group then takes the port the plain socket got (the system's, for port 0).
Result<std::vector<UdpSocket>> UdpSocket::bindGroup(const ListenAddress& address,
                                                    std::size_t count) {
  std::vector<UdpSocket> group;
  ListenAddress shared = address;
  {
    auto first = bindTo(address);
    if (!first) return std::unexpected(first.error());
    if (count <= 1) {
      group.push_back(std::move(*first));
      return group;
    }
    setPortOf(shared.endpoint, portOf(first->local()));
  }  // closed here: the port is free for the group
  for (std::size_t i = 0; i < count; ++i) {
    auto member = bindOne(shared, true);
    if (!member) return std::unexpected(member.error());
    group.push_back(std::move(*member));
  }
  return group;
}

void UdpSocket::stopReceiving() const { (void)::shutdown(fd_.get(), SHUT_RD); }

Result<UdpSocket> UdpSocket::bindOne(const ListenAddress& address, bool shared) {
  Endpoint local = address.endpoint;
  auto fd = address.anyHost ? openAnyHost(local) : openSocket(local.family());
  if (!fd) return std::unexpected(fd.error());
  if (const int on = 1;
      shared && ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
    return std::unexpected(sysError("setsockopt SO_REUSEPORT", errno));
  }
  if (auto asked = askForReports(fd->get(), local.family()); !asked) {
    return std::unexpected(asked.error());
  }
  const bool everyAddress = isEveryAddress(local);
  if (everyAddress) {
    if (auto asked = askForDestinations(fd->get(), local.family()); !asked) {
      return std::unexpected(asked.error());
    }
  }
  if (::bind(fd->get(), local.addr(), local.length) < 0) {
    return std::unexpected(sysError("bind " + addressText(local), errno));
  }
  Endpoint bound;
  bound.length = sizeof bound.storage;
  if (::getsockname(fd->get(), bound.addr(), &bound.length) < 0) {
    return std::unexpected(sysError("getsockname", errno));
  }
  return UdpSocket(std::move(*fd), bound, everyAddress);
}

// A pending report makes the receive fail with the report's error (ECONNREFUSED for a closed
// port): only then is the error queue read, so that a loop without reports makes no call more.
Result<std::size_t> UdpSocket::receive(ReceiveBatch& batch, DeliveryReports& reports) const {
  const std::span<mmsghdr> headers = batch.prepare();
  if (!reports.empty()) return 0;  // read by the sends: handled before waiting
  // MSG_WAITFORONE: block for the first datagram only, so a lone request is not held back.
  const int n = ::recvmmsg(fd_.get(), headers.data(), static_cast<unsigned>(headers.size()),
                           MSG_WAITFORONE, nullptr);
  if (n < 0) {
    const int error = errno;
    // A report is never a receive failure, also when the queue had no room for its details.
    // So is the receive timeout's end (EAGAIN): the loop only comes round.
    if (error == EINTR || error == EAGAIN || readReports(reports) || isDeliveryReport(error)) {
      return 0;
    }
    return std::unexpected(sysError("recvmmsg", error));
  }
  batch.received(static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

bool UdpSocket::readReports(DeliveryReports& reports) const {
  bool any = false;
  for (;;) {
    Endpoint destination;
    char payload[1];  // the undelivered datagram itself is of no interest
    iovec body{payload, sizeof payload};
    alignas(cmsghdr) char control[256];
    msghdr header{};
    header.msg_name = destination.addr();
    header.msg_namelen = sizeof destination.storage;
    header.msg_iov = &body;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    if (::recvmsg(fd_.get(), &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return any;
    }
    any = true;
    destination.length = header.msg_namelen;
    if (isPortUnreachable(header)) reports.add(destination);
  }
}

void UdpSocket::sendEach(std::span<mmsghdr> headers, DeliveryReports& reports) const {
  bool retried = false;
  while (!headers.empty()) {
    const int sent =
        ::sendmmsg(fd_.get(), headers.data(), static_cast<unsigned>(headers.size()), 0);
    if (sent < 0 && errno == EINTR) continue;
    // sendmmsg stops before the first datagram that fails: it gives the count before it, or
    // -1 when it is the first. The failure may be a pending report of an earlier datagram (a
    // client's closed port), handed to this send instead of the datagram going out: that
    // datagram is sent once more. A datagram that fails twice fails on its own account: skip it
    // and go on with the rest.
    if (sent < static_cast<int>(headers.size())) readReports(reports);
    if (sent < 0 && !retried) {
      retried = true;
      continue;
    }
    retried = false;
    headers = headers.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 1);
  }
}

void DatagramSender::send(std::string_view payload, const Endpoint& to) {
  if (count_ == kChunk) flush();
  bodies_[count_] = iovec{const_cast<char*>(payload.data()), payload.size()};
  msghdr& header = headers_[count_].msg_hdr;
  header = msghdr{};
  header.msg_name = const_cast<sockaddr*>(to.addr());
  header.msg_namelen = to.length;
  header.msg_iov = &bodies_[count_];
  header.msg_iovlen = 1;
  ++count_;
}

void DatagramSender::flush() {
  conn_.sendEach(std::span<mmsghdr>(headers_.data(), count_), reports_);
  count_ = 0;
}

Result<void> UdpSocket::setReceiveTimeout(std::chrono::microseconds timeout) const {
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  wait.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) < 0) {
    return std::unexpected(sysError("setsockopt SO_RCVTIMEO", errno));
  }
  return {};
}

Result<std::uint32_t> UdpSocket::kernelDrops() const {
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, memory, &length) < 0) {
    return std::unexpected(sysError("getsockopt SO_MEMINFO", errno));
  }
  if (length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) {
    return std::unexpected(Error{"getsockopt SO_MEMINFO: no drop count"});
  }
  return memory[SK_MEMINFO_DROPS];
}

}  // namespace ledger
