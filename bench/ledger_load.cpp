// ledger_load: a closed-loop UDP load generator for the server and for the floors of udp_floor.
// C client sockets on 127.0.0.1 each keep W requests in flight and send the next one when a reply
// arrives. Every reply is checked and matched to its request, set notices are skipped, and a
// request unanswered within the timeout counts as a loss and is sent again. A retrieval of a key
// that was preloaded must find it: "not found" is then a wrong reply. With --protocol memcached
// the same loop speaks memcached's UDP text protocol, for the peer rows of bench/cores.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_fd.h"
#include "load_options.h"
#include "load_protocol.h"
#include "proc_stats.h"

namespace bench {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kPreloadWindow = 32;
constexpr int kKnownReceiveBuffer = 4096;  // the unread clients drop what does not fit

std::int64_t nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

// CPU time this process has run, all its threads.
std::int64_t ownCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

std::string sysText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// A non-blocking socket on 127.0.0.1:`localPort` (0: any port) connected to the server, so it
// receives only the server's datagrams.
std::expected<Fd, std::string> openClient(int serverPort, int localPort, int receiveBuffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(sysText("socket"));
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const sockaddr_in local = loopback(localPort);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    return std::unexpected(sysText("bind") + " (port " + std::to_string(localPort) + ")");
  }
  const sockaddr_in server = loopback(serverPort);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    return std::unexpected(sysText("connect"));
  }
  return fd;
}

struct Sent {
  Request request;
  std::int64_t at;
};

struct Client {
  Fd fd;
  std::deque<Sent> inFlight;
};

struct Stats {
  std::uint64_t replies = 0;
  std::uint64_t losses = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t misses = 0;
  std::uint64_t wrong = 0;  // misses of keys that were preloaded
  std::uint64_t notices = 0;
  std::vector<std::int64_t> latencies;

  // Replies that show the server (or the run) at fault: any of them spoils the figures.
  std::uint64_t faults() const { return wrong + losses + unmatched; }
};

// What to send next: the mode's share of insertions over key0 .. key<keys-1>, at random or in
// turn, optionally only `limit` requests in all.
class RequestSource {
 public:
  RequestSource(const LoadOptions& o, std::uint64_t limit)
      : keys_(o.keys),
        form_(o.keyForm),
        sequential_(o.sequential),
        limit_(limit),
        rng_(0x7e55a11e) {
    setShare_ = o.mode == LoadMode::set ? 100 : o.mode == LoadMode::mix ? o.setPercent : 0;
  }

  std::optional<Request> next() {
    if (limit_ != 0 && issued_ == limit_) return std::nullopt;
    ++issued_;
    Request r;
    r.key = sequential_ ? cursor_++ % keys_ : rng_() % keys_;
    r.form = form_;
    r.insert = setShare_ == 100 || (setShare_ > 0 && static_cast<int>(rng_() % 100) < setShare_);
    return r;
  }
  bool exhausted() const { return limit_ != 0 && issued_ == limit_; }

 private:
  std::uint64_t keys_;
  KeyForm form_;
  bool sequential_;
  std::uint64_t limit_;
  std::uint64_t issued_ = 0;
  std::uint64_t cursor_ = 0;
  int setShare_;
  std::mt19937_64 rng_;
};

// The closed loop over a set of clients, all of them in one epoll set.
class LoadLoop {
 public:
  explicit LoadLoop(const LoadOptions& o) : o_(o), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (auto& m : messages_) m.msg_hdr.msg_iovlen = 1;
  }

  [[nodiscard]] bool watch(std::span<Client> clients) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, clients[i].fd.get(), &e) < 0) return false;
    }
    return true;
  }

  // Runs the first `active` clients with `window` requests each until the deadline, until
  // `replyLimit` replies (0: none), or until the source is exhausted and every reply is in.
  void run(std::span<Client> clients, std::size_t active, std::size_t window, RequestSource& source,
           std::int64_t deadline, std::uint64_t replyLimit, Stats& stats) {
    for (std::size_t i = 0; i < active; ++i) {
      while (clients[i].inFlight.size() < window && sendNext(clients[i], source)) {
      }
    }
    std::int64_t nextExpiry = nowNanos() + kNanosPerSecond / 100;
    std::array<epoll_event, 64> events;
    for (;;) {
      const std::int64_t now = nowNanos();
      if (now >= deadline || (replyLimit != 0 && stats.replies >= replyLimit)) return;
      if (source.exhausted() && idle(clients.first(active))) return;
      if (now >= nextExpiry) {
        expire(clients.first(active), now, stats);
        nextExpiry = now + kNanosPerSecond / 100;
      }
      const int ready = ::epoll_wait(epoll_.get(), events.data(), events.size(), 10);
      for (int e = 0; e < ready; ++e) {
        const std::size_t i = events[e].data.u64;
        drain(clients[i], i < active ? window : 0, source, stats);
      }
    }
  }

 private:
  static bool idle(std::span<const Client> clients) {
    return std::all_of(clients.begin(), clients.end(),
                       [](const Client& c) { return c.inFlight.empty(); });
  }

  bool sendNext(Client& c, RequestSource& source) {
    const auto request = source.next();
    if (!request) return false;
    send(c, *request);
    return true;
  }

  void send(Client& c, const Request& request) {
    if (o_.protocol == WireProtocol::memcached) {
      buildMemcachedRequest(text_, request, o_.valueSize);
    } else {
      buildRequest(text_, request, o_.valueSize);
    }
    c.inFlight.push_back(Sent{request, nowNanos()});
    ::send(c.fd.get(), text_.data(), text_.size(), 0);  // a lost send shows up as a loss
  }

  // Requests older than the timeout are losses; each is sent again.
  void expire(std::span<Client> clients, std::int64_t now, Stats& stats) {
    const std::int64_t limit = static_cast<std::int64_t>(o_.timeoutMs) * 1'000'000;
    for (Client& c : clients) {
      while (!c.inFlight.empty() && now - c.inFlight.front().at > limit) {
        const Request request = c.inFlight.front().request;
        c.inFlight.pop_front();
        ++stats.losses;
        send(c, request);
      }
    }
  }

  // Receives what has arrived on one client, in batches, and answers each reply with the next
  // request while the client is below its window.
  void drain(Client& c, std::size_t window, RequestSource& source, Stats& stats) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iovecs_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
      messages_[i].msg_hdr.msg_iov = &iovecs_[i];
    }
    const int n = ::recvmmsg(c.fd.get(), messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;  // nothing, or a refused port reported by the kernel
    const std::int64_t now = nowNanos();
    for (int i = 0; i < n; ++i) {
      const std::string_view datagram(buffers_[i].data(), messages_[i].msg_len);
      handle(c, datagram, now, stats);
    }
    while (c.inFlight.size() < window && sendNext(c, source)) {
    }
  }

  void handle(Client& c, std::string_view datagram, std::int64_t now, Stats& stats) {
    if (o_.protocol == WireProtocol::ledger && isSetNotice(datagram)) {
      ++stats.notices;
      return;
    }
    auto match = c.inFlight.begin();
    Verdict verdict = Verdict::reply;
    if (o_.check) {
      for (; match != c.inFlight.end(); ++match) {
        verdict = o_.protocol == WireProtocol::memcached
                      ? judgeMemcachedReply(datagram, match->request, o_.valueSize)
                      : judgeReply(datagram, match->request, o_.valueSize);
        if (verdict != Verdict::other) break;
      }
    }
    if (match == c.inFlight.end()) {
      if (stats.unmatched++ < 3) {
        std::fprintf(stderr, "unmatched datagram: %.*s\n", static_cast<int>(datagram.size()),
                     datagram.data());
      }
      return;
    }
    if (verdict == Verdict::missing) {
      ++stats.misses;
      if (o_.preload || o_.preloaded) ++stats.wrong;
    }
    stats.latencies.push_back(now - match->at);
    ++stats.replies;
    c.inFlight.erase(match);
  }

  static constexpr std::size_t kBatch = 32;

  const LoadOptions& o_;
  Fd epoll_;
  std::string text_;
  std::array<std::array<char, 4097>, kBatch> buffers_{};
  std::array<iovec, kBatch> iovecs_{};
  std::array<mmsghdr, kBatch> messages_{};
};

double percentileMicros(std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return static_cast<double>(sorted[at]) / 1000.0;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A run of `count` consecutive ports that are free on 127.0.0.1, below the ephemeral range so
// that no system-chosen port takes one of them later.
int findFreePorts(std::size_t count) {
  const int span = static_cast<int>(count);
  const int offset = static_cast<int>(::getpid() % 97) * 100;
  for (int start = 20000 + offset; start + span < 32768; start += span) {
    std::vector<Fd> held;
    for (int port = start; port < start + span; ++port) {
      Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in a = loopback(port);
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) break;
      held.push_back(std::move(fd));
    }
    if (held.size() == count) return start;
  }
  return 0;
}

// Waits up to `timeoutMs` for one datagram on `fd`.
std::optional<std::string> receiveOne(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  const std::int64_t deadline = nowNanos() + std::int64_t{timeoutMs} * 1'000'000;
  std::array<char, 4097> buffer;
  while (nowNanos() < deadline) {
    if (::poll(&p, 1, timeoutMs) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

int runRaw(const LoadOptions& o) {
  auto fd = openClient(o.port, o.basePort);
  if (!fd) {
    std::fprintf(stderr, "ledger_load: %s\n", fd.error().c_str());
    return 2;
  }
  std::string datagram;
  if (o.protocol == WireProtocol::memcached) appendMemcachedFrame(datagram, 0);
  datagram += o.raw;
  ::send(fd->get(), datagram.data(), datagram.size(), 0);
  const auto reply = receiveOne(fd->get(), o.timeoutMs);
  if (!reply) {
    std::fprintf(stderr, "ledger_load: no reply within %d ms\n", o.timeoutMs);
    return 1;
  }
  std::string shown;
  for (const unsigned char c : *reply) {
    char escaped[5];
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  std::printf("%s\n", shown.c_str());
  return 0;
}

// Clients that the server learns about and then keeps sending notices to: each asks for the
// version once and is never read again, its small receive buffer dropping the rest.
std::expected<std::vector<Fd>, std::string> registerKnown(const LoadOptions& o) {
  std::vector<Fd> known;
  for (std::size_t j = 0; j < o.known; ++j) {
    const int port = o.basePort == 0 ? 0 : o.basePort + static_cast<int>(o.clients + j);
    auto fd = openClient(o.port, port, kKnownReceiveBuffer);
    if (!fd) return std::unexpected(fd.error());
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      ::send(fd->get(), "version", 7, 0);
      answered = receiveOne(fd->get(), o.timeoutMs).has_value();
    }
    if (!answered) return std::unexpected("a known client got no reply");
    known.push_back(std::move(*fd));
  }
  return known;
}

int runLoad(const LoadOptions& o) {
  raiseDescriptorLimit();
  std::vector<Client> clients(o.clients);
  for (std::size_t i = 0; i < o.clients; ++i) {
    auto fd = openClient(o.port, o.basePort == 0 ? 0 : o.basePort + static_cast<int>(i));
    if (!fd) {
      std::fprintf(stderr, "ledger_load: %s\n", fd.error().c_str());
      return 2;
    }
    clients[i].fd = std::move(*fd);
  }
  LoadLoop loop(o);
  if (!loop.watch(clients)) {
    std::fprintf(stderr, "ledger_load: %s\n", sysText("epoll_ctl").c_str());
    return 2;
  }
  const std::int64_t never = nowNanos() + 3600 * kNanosPerSecond;

  double preloadSeconds = 0;
  std::uint64_t preloadFaults = 0;
  if (o.preload) {
    LoadOptions insertAll = o;
    insertAll.mode = LoadMode::set;
    insertAll.sequential = true;
    RequestSource source(insertAll, o.keys);
    Stats stats;
    const std::int64_t start = nowNanos();
    loop.run(clients, 1, kPreloadWindow, source, never, 0, stats);
    preloadSeconds = static_cast<double>(nowNanos() - start) / kNanosPerSecond;
    preloadFaults = stats.faults();
  }
  auto known = registerKnown(o);
  if (!known) {
    std::fprintf(stderr, "ledger_load: %s\n", known.error().c_str());
    return 2;
  }
  if (o.seconds == 0 && o.count == 0) {
    std::printf("preloaded=%llu preload_seconds=%.3f preload_faults=%llu\n",
                static_cast<unsigned long long>(o.keys), preloadSeconds,
                static_cast<unsigned long long>(preloadFaults));
    return 0;
  }

  RequestSource source(o, 0);
  Stats warm;
  const auto toNanos = [](double s) { return static_cast<std::int64_t>(s * kNanosPerSecond); };
  loop.run(clients, o.clients, o.window, source, nowNanos() + toNanos(o.warmupSeconds), 0, warm);

  Stats stats;
  stats.latencies.reserve(1 << 20);
  const auto cpuStart = o.serverPid != 0 ? cpuNanos(o.serverPid) : std::nullopt;
  const std::int64_t ownStart = ownCpuNanos();
  const std::int64_t start = nowNanos();
  const std::int64_t deadline = o.count != 0 ? never : start + toNanos(o.seconds);
  loop.run(clients, o.clients, o.window, source, deadline, o.count, stats);
  const std::int64_t elapsed = nowNanos() - start;
  const std::int64_t ownCpu = ownCpuNanos() - ownStart;
  const auto cpuEnd = o.serverPid != 0 ? cpuNanos(o.serverPid) : std::nullopt;

  std::sort(stats.latencies.begin(), stats.latencies.end());
  const double seconds = static_cast<double>(elapsed) / kNanosPerSecond;
  std::printf(
      "replies=%llu seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f losses=%llu "
      "unmatched=%llu misses=%llu wrong=%llu notices=%llu",
      static_cast<unsigned long long>(stats.replies), seconds,
      static_cast<double>(stats.replies) / seconds, percentileMicros(stats.latencies, 0.5),
      percentileMicros(stats.latencies, 0.99), percentileMicros(stats.latencies, 1.0),
      static_cast<unsigned long long>(stats.losses),
      static_cast<unsigned long long>(stats.unmatched),
      static_cast<unsigned long long>(stats.misses), static_cast<unsigned long long>(stats.wrong),
      static_cast<unsigned long long>(stats.notices));
  // The load's own CPU time per reply, in µs: beside the server's, it tells a row the load held
  // back. (Named apart from cpu_us_per_req, which the scripts find by that text.)
  if (stats.replies > 0) {
    std::printf(" load_us_per_reply=%.3f", static_cast<double>(ownCpu) / 1000.0 / stats.replies);
  }
  if (cpuStart && cpuEnd && stats.replies > 0) {
    std::printf(" cpu_us_per_req=%.3f",
                static_cast<double>(*cpuEnd - *cpuStart) / 1000.0 / stats.replies);
  }
  if (o.preload) {
    std::printf(" preload_seconds=%.3f preload_faults=%llu", preloadSeconds,
                static_cast<unsigned long long>(preloadFaults));
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const auto options =
      bench::parseLoadOptions(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!options) {
    std::fprintf(stderr, "ledger_load: %s\n%s", options.error().c_str(), bench::kLoadUsage);
    return 2;
  }
  switch (options->mode) {
    case bench::LoadMode::raw:
      return bench::runRaw(*options);
    case bench::LoadMode::findPorts: {
      const int start = bench::findFreePorts(options->findPorts);
      if (start == 0) return 1;
      std::printf("%d\n", start);
      return 0;
    }
    default:
      return bench::runLoad(*options);
  }
}
