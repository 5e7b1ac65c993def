// Resolution by getaddrinfo and the bind-then-connect of the client socket.
#include "core/udp_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <cerrno>

#include <cstring>
#include <memory>

namespace {

Endpoint ipv4Endpoint(in_addr address, std::uint16_t port) {
  Endpoint endpoint;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = address;
  sin.sin_port = htons(port);
  std::memcpy(&endpoint.addr, &sin, sizeof sin);
  endpoint.len = sizeof sin;
  return endpoint;
}

Endpoint loopbackInstead(Endpoint endpoint) {
  if (endpoint.addr.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&endpoint.addr);
    if (sin->sin_addr.s_addr == htonl(INADDR_ANY)) sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (endpoint.addr.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&endpoint.addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) sin6->sin6_addr = in6addr_loopback;
  }
  return endpoint;
}

Result<Endpoint> lookUp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    const int errnum = errno;
    std::string text = "lookup " + host + ": ";
    text += rc == EAI_SYSTEM ? std::strerror(errnum) : ::gai_strerror(rc);
    return std::unexpected(Error{std::move(text)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && chosen == nullptr) chosen = ai;
  }
  if (chosen == nullptr) return std::unexpected(Error{"lookup " + host + ": no IP address"});
  Endpoint endpoint;
  std::memcpy(&endpoint.addr, chosen->ai_addr, chosen->ai_addrlen);
  endpoint.len = chosen->ai_addrlen;
  if (chosen->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&endpoint.addr)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&endpoint.addr)->sin6_port = htons(port);
  }
  return endpoint;
}

}  // namespace

Result<Endpoint> resolveServer(std::string_view host, std::int64_t port) {
  if (port < 0 || port > 65535) {
    return std::unexpected(
        Error{"address " + std::string(host) + ":" + std::to_string(port) + ": invalid port"});
  }
  const auto port16 = static_cast<std::uint16_t>(port);
  if (host.empty()) return ipv4Endpoint(in_addr{htonl(INADDR_LOOPBACK)}, port16);
  auto endpoint = lookUp(std::string(host), port16);
  if (!endpoint) return endpoint;
  return loopbackInstead(*endpoint);
}

Result<UniqueFd> connectUdp(const Endpoint& serverAddr) {
  const int family = serverAddr.addr.ss_family;
  UniqueFd conn(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!conn.valid()) return std::unexpected(sysError("socket", errno));
  Endpoint localAddr;
  if (family == AF_INET) {
    localAddr = ipv4Endpoint(in_addr{htonl(INADDR_ANY)}, 0);
  } else {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    std::memcpy(&localAddr.addr, &any, sizeof any);
    localAddr.len = sizeof any;
  }
  if (::bind(conn.get(), reinterpret_cast<const sockaddr*>(&localAddr.addr), localAddr.len) < 0) {
    return std::unexpected(sysError("bind", endpointText(localAddr), errno));
  }
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&serverAddr.addr), serverAddr.len) <
      0) {
    return std::unexpected(sysError("connect", endpointText(serverAddr), errno));
  }
  return conn;
}

// On a connected UDP socket the system reports an earlier ICMP port-unreachable as
// ECONNREFUSED on a later call. That is not a failure of this send: a server that is not
// running simply never answers. Linux hands the report to the send instead of sending, so the
// datagram is sent once more; a second report counts as sent as well. A send interrupted by a
// signal has sent nothing and is made again, however often that happens.
Result<void> sendDatagram(int conn, std::string_view payload, SendCall sendCall) {
  int refusals = 0;
  for (;;) {
    if (sendCall(conn, payload.data(), payload.size(), 0) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != ECONNREFUSED) return std::unexpected(sysError("send", errno));
    if (++refusals == 2) return {};
  }
}

std::string endpointText(const Endpoint& endpoint) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (endpoint.addr.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&endpoint.addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.addr);
  ::inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string.
  std::string text = "[";
  text += ip;
  text += "]:";
  text += std::to_string(ntohs(sin6->sin6_port));
  return text;
}
