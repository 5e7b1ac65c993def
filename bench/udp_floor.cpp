// udp_floor: the floors the protocol itself forces, with no key-value work at all. Binds
// 127.0.0.1:PORT and, for every datagram, makes only the system calls a request costs:
//   echo    receive, send a fixed short reply
//   logged  the same plus a retrieval's two log lines, each written to stdout and to "log.txt"
//   insert  receive, one log line, the acknowledgement, then the notice to every other sender
//           seen so far, one send each
//   batched the logged floor as the server's loop makes its calls: every datagram already queued
//           (up to 64) taken with one recvmmsg, the batch's log lines written with one writev to
//           stdout and one to "log.txt", then the batch's replies sent with one sendmmsg
//   quiet   the batched floor with its log lines left out: one recvmmsg and one sendmmsg a
//           batch, nothing written (the floor of a server run with "-l events")
// batched and quiet take an optional THREADS: that many threads, each with its own socket bound
// to the port in one SO_REUSEPORT group (the kernel spreads the senders over them), each making
// the mode's calls, the batch's two writevs under one mutex shared by all (so the log stays whole
// batches, as one shared log must) and its sendmmsg outside it. Without THREADS, one thread and
// one plain socket, as before.
// The log lines have the length of the server's for the benchmark's requests (a loopback client
// with a five-digit port, 16-byte values), so that both write as many bytes. Runs until killed.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_fd.h"

namespace bench {
namespace {

enum class FloorMode { echo, logged, insert, batched, quiet };

constexpr std::string_view kReply = "FLOOR REPLY";
constexpr std::string_view kAck = "INSERTED VALUE";
constexpr std::string_view kNotice = "127.0.0.1 set value for key";
constexpr std::string_view kReceivedPrefix = "Received message from 127.0.0.1:00000: ";
constexpr std::string_view kResponsePrefix = "Response sent to 127.0.0.1:00000: ";
constexpr std::string_view kValueAndNewline = "=0000000000000000\n";
constexpr std::string_view kNewline = "\n";

iovec part(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

// A retrieval's first log line to one destination: prefix, datagram, newline.
void writeReceived(int fd, std::string_view datagram) {
  const iovec parts[3] = {part(kReceivedPrefix), part(datagram), part(kNewline)};
  if (::writev(fd, parts, 3) < 0) return;  // a failed log write is ignored, as the server does
}

// Its second line: prefix, then the "key=value" a retrieval of that key would answer.
void writeResponse(int fd, std::string_view datagram) {
  const iovec parts[3] = {part(kResponsePrefix), part(datagram), part(kValueAndNewline)};
  if (::writev(fd, parts, 3) < 0) return;
}

void sendTo(int fd, std::string_view payload, const sockaddr_in& to) {
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// The senders seen so far, in order of first contact.
class Senders {
 public:
  void note(const sockaddr_in& a) {
    const std::uint64_t id = (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
    if (seen_.insert(id).second) all_.push_back(a);
  }
  const std::vector<sockaddr_in>& all() const { return all_; }

 private:
  std::unordered_set<std::uint64_t> seen_;
  std::vector<sockaddr_in> all_;
};

// Writes all of `text`, going on after a partial write; a failure drops the rest.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const iovec whole = part(text);
    const ssize_t n = ::writev(fd, &whole, 1);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `logLock`, when not null, is held across the batch's two log writes: the threads of one floor
// share the log as the threads of one server do.
[[noreturn]] void serveBatched(int sock, int log, bool logged, std::mutex* logLock) {
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kSlot = 4097;
  const auto buffers = std::make_unique<char[]>(kBatch * kSlot);
  std::array<iovec, kBatch> bodies;
  std::array<mmsghdr, kBatch> received;
  std::array<sockaddr_in, kBatch> senders;
  std::array<mmsghdr, kBatch> replies;
  iovec reply = part(kReply);
  std::string lines;
  lines.reserve(kBatch * 160);
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      bodies[i] = iovec{buffers.get() + i * kSlot, kSlot};
      received[i].msg_hdr = msghdr{};
      received[i].msg_hdr.msg_name = &senders[i];
      received[i].msg_hdr.msg_namelen = sizeof senders[i];
      received[i].msg_hdr.msg_iov = &bodies[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(sock, received.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    const auto count = static_cast<std::size_t>(n);
    lines.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view datagram(buffers.get() + i * kSlot,
                                      std::min<std::size_t>(received[i].msg_len, 4096));
      if (logged) {
        lines += kReceivedPrefix;
        lines += datagram;
        lines += kNewline;
        lines += kResponsePrefix;
        lines += datagram;
        lines += kValueAndNewline;
      }
      replies[i].msg_hdr = msghdr{};
      replies[i].msg_hdr.msg_name = &senders[i];
      replies[i].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
      replies[i].msg_hdr.msg_iov = &reply;
      replies[i].msg_hdr.msg_iovlen = 1;
    }
    if (logged) {
      std::unique_lock<std::mutex> held;
      if (logLock != nullptr) held = std::unique_lock(*logLock);
      writeAll(STDOUT_FILENO, lines);
      writeAll(log, lines);
    }
    for (std::size_t sent = 0; sent < count;) {
      const int k = ::sendmmsg(sock, replies.data() + sent, static_cast<unsigned>(count - sent), 0);
      sent += k > 0 ? static_cast<std::size_t>(k) : 1;
    }
  }
}

[[noreturn]] void serve(FloorMode mode, int sock, int log) {
  if (mode == FloorMode::batched || mode == FloorMode::quiet) {
    serveBatched(sock, log, mode == FloorMode::batched, nullptr);
  }
  std::array<char, 4096> buffer;
  Senders senders;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(sock, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    const std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
    switch (mode) {
      case FloorMode::echo:
        sendTo(sock, kReply, from);
        break;
      case FloorMode::logged:
        writeReceived(STDOUT_FILENO, datagram);
        writeReceived(log, datagram);
        sendTo(sock, kReply, from);
        writeResponse(STDOUT_FILENO, datagram);
        writeResponse(log, datagram);
        break;
      case FloorMode::batched:
      case FloorMode::quiet:
        break;
      case FloorMode::insert:
        senders.note(from);
        writeReceived(STDOUT_FILENO, datagram);
        writeReceived(log, datagram);
        sendTo(sock, kAck, from);
        for (const sockaddr_in& other : senders.all()) {
          if (other.sin_port != from.sin_port || other.sin_addr.s_addr != from.sin_addr.s_addr) {
            sendTo(sock, kNotice, other);
          }
        }
        break;
    }
  }
}

// A UDP socket bound to 127.0.0.1:`port`; with `shared`, one of a SO_REUSEPORT group. Prints
// what failed and gives -1 inside the Fd.
Fd bindLoopback(int port, bool shared) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    std::fprintf(stderr, "udp_floor: socket: %s\n", std::strerror(errno));
    return Fd();
  }
  const int on = 1;
  if (shared && ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
    std::fprintf(stderr, "udp_floor: SO_REUSEPORT: %s\n", std::strerror(errno));
    return Fd();
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    std::fprintf(stderr, "udp_floor: bind: %s\n", std::strerror(errno));
    return Fd();
  }
  return sock;
}

// The batched (or quiet) floor on `threads` threads, one socket each in one SO_REUSEPORT group.
// Every socket is bound before any thread starts, so the group is whole when the first datagram
// is spread; the calling thread serves the first socket. Returns only when a bind fails.
int serveThreaded(int port, std::size_t threads, int log, bool logged) {
  std::vector<Fd> sockets;
  for (std::size_t i = 0; i < threads; ++i) {
    sockets.push_back(bindLoopback(port, true));
    if (sockets.back().get() < 0) return 1;
  }
  std::mutex logLock;
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < threads; ++i) {
    workers.emplace_back(
        [&, sock = sockets[i].get()] { serveBatched(sock, log, logged, &logLock); });
  }
  serveBatched(sockets[0].get(), log, logged, &logLock);
}

int run(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: udp_floor echo|logged|insert|batched|quiet PORT\n"
                 "       udp_floor batched|quiet PORT THREADS\n");
    return 2;
  }
  const std::string_view name = argv[1];
  FloorMode mode;
  if (name == "echo") {
    mode = FloorMode::echo;
  } else if (name == "logged") {
    mode = FloorMode::logged;
  } else if (name == "insert") {
    mode = FloorMode::insert;
  } else if (name == "batched") {
    mode = FloorMode::batched;
  } else if (name == "quiet") {
    mode = FloorMode::quiet;
  } else {
    std::fprintf(stderr, "udp_floor: unknown mode %s\n", argv[1]);
    return 2;
  }
  const std::string_view portText = argv[2];
  int port = 0;
  const auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (parsed.ec != std::errc() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "udp_floor: bad port %s\n", argv[2]);
    return 2;
  }
  std::size_t threads = 0;  // 0: the one-thread floor on a plain socket
  if (argc == 4) {
    const std::string_view threadsText = argv[3];
    const auto counted =
        std::from_chars(threadsText.data(), threadsText.data() + threadsText.size(), threads);
    if (mode != FloorMode::batched && mode != FloorMode::quiet) {
      std::fprintf(stderr, "udp_floor: THREADS is for batched and quiet only\n");
      return 2;
    }
    if (counted.ec != std::errc() || counted.ptr != threadsText.data() + threadsText.size() ||
        threads == 0 || threads > 256) {
      std::fprintf(stderr, "udp_floor: bad thread count %s\n", argv[3]);
      return 2;
    }
  }
  const Fd log(::open("log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
  if (log.get() < 0) {
    std::fprintf(stderr, "udp_floor: open log.txt: %s\n", std::strerror(errno));
    return 2;
  }
  if (threads != 0) return serveThreaded(port, threads, log.get(), mode == FloorMode::batched);
  const Fd sock = bindLoopback(port, false);
  if (sock.get() < 0) return 1;
  serve(mode, sock.get(), log.get());
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
