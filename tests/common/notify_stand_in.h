// A stand-in for the service manager's notify socket: a Unix datagram socket bound to a path or
// an abstract name ("@..."), which a test reads, and which it can fill to the brim (so that every
// send to it fails with EAGAIN) and drain again, with no timing involved. Header-only, for the
// unit and the end-to-end tests alike.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_common {

// Invariants: `fd_` is the bound socket (or -1 when socket() failed); `fillers_` are the unbound
// sockets whose datagrams fill it, kept open until drain() has read them all.
class NotifyStandIn {
 public:
  // What fill() sends: no message of the server's looks like it.
  static constexpr std::string_view kFiller = "filler";

  explicit NotifyStandIn(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un to = address();
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&to), length()) == 0;
  }
  ~NotifyStandIn() {
    closeFillers();
    if (fd_ >= 0) ::close(fd_);
  }
  NotifyStandIn(const NotifyStandIn&) = delete;
  NotifyStandIn& operator=(const NotifyStandIn&) = delete;

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  std::string variable() const { return "NOTIFY_SOCKET=" + name_; }

  // The next message, or nullopt when none comes within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    timeval wait{};
    wait.tv_sec = timeout.count() / 1000;
    wait.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Waits, bounded, for a message that starts with `prefix`; gives it.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (int i = 0; i < 1000; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto message = next(left);
      if (!message) return std::nullopt;
      if (message->starts_with(prefix)) return message;
    }
    return std::nullopt;
  }

  // Sends filler datagrams until the socket's queue takes no more: full when a fresh sender's
  // very first datagram is refused (a sender may also stop at its own send buffer, so each one
  // sends until it is refused and the next starts empty). False if it never filled.
  bool fill() {
    const sockaddr_un to = address();
    for (int sender = 0; sender < 256; ++sender) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fillers_.push_back(fd);
      for (int sent = 0; sent < 100000; ++sent) {
        const ssize_t n = ::sendto(fd, kFiller.data(), kFiller.size(), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&to), length());
        if (n >= 0) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (sent == 0) return true;
        break;
      }
    }
    return false;
  }

  // Reads every datagram queued now, without waiting, and gives those that are not fill()'s, in
  // order; the fillers are closed.
  std::vector<std::string> drain() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (int i = 0; i < 1'000'000; ++i) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      const std::string_view message(buffer, static_cast<std::size_t>(n));
      if (message != kFiller) messages.emplace_back(message);
    }
    closeFillers();
    return messages;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, name_.data(), std::min(name_.size(), sizeof to.sun_path - 1));
    if (name_[0] == '@') to.sun_path[0] = '\0';
    return to;
  }
  socklen_t length() const {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                  (name_[0] == '@' ? 0 : 1));
  }
  void closeFillers() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> fillers_;
};

}  // namespace test_common
