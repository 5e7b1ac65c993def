// A test's own UDP socket, for every test program that talks to a server or plays one: bound to
// an address of the test's choosing (the loopback, or one in a network namespace of the test's
// own; port 0 for one the system picks), it sends datagrams, reads what comes back within a
// bounded wait, and tells the address text the server writes for it. The harnesses put their
// own defaults (how long to wait, what a failed send means) over it. Header-only, as the test
// programs are separate targets; never used by the server's or the client's sources.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_common {

// An IPv4 or IPv6 address and port, as the socket calls take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // 127.0.0.1 or ::1, by `family`, at `port`.
  static SocketAddress loopback(int family, int port) {
    return of(family == AF_INET ? "127.0.0.1" : "::1", port);
  }

  // The IPv4 or IPv6 literal `ip` at `port`; a test cannot go on with a literal that is neither,
  // so that aborts.
  static SocketAddress of(const char* ip, int port) {
    SocketAddress address;
    const auto networkPort = htons(static_cast<std::uint16_t>(port));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = networkPort;
      address.length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = networkPort;
      address.length = sizeof *v6;
    } else {
      std::abort();
    }
    return address;
  }

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  int port() const {
    return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  // "IP:PORT", an IPv6 address in brackets, as the server writes its clients.
  std::string text() const {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        family() == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    ::inet_ntop(family(), bytes, ip, sizeof ip);
    const std::string host = family() == AF_INET ? ip : "[" + std::string(ip) + "]";
    return host + ":" + std::to_string(port());
  }
};

// Invariants: from construction to close() the socket is open and bound to `local_` (its port
// as the system chose it); `local_` and where send() goes outlive close(), so that reopen() takes
// the same address again. One thread.
class UdpPeer {
 public:
  // Room for any UDP datagram.
  static constexpr std::size_t kMaxDatagram = 65536;

  // Binds to `local` (port 0: one the system picks); a test cannot go on without its socket, so
  // a failure aborts.
  explicit UdpPeer(const SocketAddress& local = SocketAddress::loopback(AF_INET, 0))
      : local_(local) {
    open();
  }
  ~UdpPeer() { close(); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const SocketAddress& local() const { return local_; }
  int port() const { return local_.port(); }
  // The address text the server writes for this peer, e.g. "127.0.0.1:40000".
  std::string addressText() const { return local_.text(); }

  // From now on send() goes to `to`; datagrams from anyone still arrive.
  void sendsTo(const SocketAddress& to) { to_ = to; }
  // From now on send() goes to `to`, only `to`'s datagrams arrive, and a report that its port is
  // closed makes the next receive give nullopt at once. Aborts when the system refuses.
  void connect(const SocketAddress& to) {
    to_ = to;
    connected_ = true;
    if (::connect(fd_, to.addr(), to.length) != 0) std::abort();
  }

  // Room for `bytes` of datagrams waiting to be read, so that a burst (a paste, set notices
  // while the test is busy) is not dropped: beyond the system's limit where the test may (as
  // root), else up to it.
  void widenReceiveBuffer(int bytes) const {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }

  // Sends `payload` as one datagram where sendsTo() or connect() said; true when all of it went.
  bool send(std::string_view payload) const {
    if (connected_) return whole(::send(fd_, payload.data(), payload.size(), 0), payload);
    return sendTo(to_, payload);
  }
  bool sendTo(const SocketAddress& to, std::string_view payload) const {
    return whole(::sendto(fd_, payload.data(), payload.size(), 0, to.addr(), to.length), payload);
  }

  // The next datagram, read into `buffer`, if one comes within `timeout` (0: only one already
  // waiting); `from`, when given, gets its sender. The view is into `buffer`.
  std::optional<std::string_view> receiveInto(std::span<char> buffer,
                                              std::chrono::milliseconds timeout,
                                              SocketAddress* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    SocketAddress sender;
    sender.length = sizeof sender.storage;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, sender.addr(), &sender.length);
    if (n < 0) return std::nullopt;
    if (from != nullptr) *from = sender;
    return std::string_view(buffer.data(), static_cast<std::size_t>(n));
  }
  // The same, as a string of its own.
  std::optional<std::string> receive(std::chrono::milliseconds timeout,
                                     SocketAddress* from = nullptr) const {
    std::string datagram(kMaxDatagram, '\0');
    const auto got = receiveInto(datagram, timeout, from);
    if (!got) return std::nullopt;
    datagram.resize(got->size());
    return datagram;
  }
  // Every datagram already waiting, in order of arrival, without blocking.
  std::vector<std::string> drain() const {
    std::vector<std::string> waiting;
    while (auto datagram = receive(std::chrono::milliseconds{0})) waiting.push_back(*datagram);
    return waiting;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A new socket on the same address after close(): another program that took the port.
  void reopen() {
    close();
    open();
    if (connected_) connect(to_);
  }

 private:
  void open() {
    fd_ = ::socket(local_.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, local_.addr(), local_.length) != 0) std::abort();
    local_.length = sizeof local_.storage;
    if (::getsockname(fd_, local_.addr(), &local_.length) != 0) std::abort();
  }
  static bool whole(ssize_t sent, std::string_view payload) {
    return sent == static_cast<ssize_t>(payload.size());
  }

  SocketAddress local_;
  SocketAddress to_;
  bool connected_ = false;
  int fd_ = -1;
};

}  // namespace test_common
