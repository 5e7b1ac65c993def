// No heap allocation on the path of a warm request: a retrieval (found or not), the fixed forms,
// and an overwrite whose value fits the old one's capacity, with log lines, reply and set notices
// all written through a real log sink and socket. Its own program, because it replaces the global
// operator new to count every allocation made while a request is handled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "client_registry.h"
#include "listen_address.h"
#include "log_sink.h"
#include "record_store.h"
#include "request_loop.h"
#include "udp_socket.h"

namespace {
std::size_t allocations = 0;  // every operator new of this test program
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::abort();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ledger {
namespace {

template <class F>
std::size_t allocationsDuring(F&& f) {
  const std::size_t before = allocations;
  f();
  return allocations - before;
}

// A bound loopback socket standing for one client; the handler's replies and notices land here.
struct Peer {
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof a;
    std::memcpy(&address.storage, &a, sizeof a);
    if (::bind(fd, address.addr(), address.length) != 0) std::abort();
    if (::getsockname(fd, address.addr(), &address.length) != 0) std::abort();
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Every datagram waiting now, in order of arrival.
  std::vector<std::string> drain() const {
    std::vector<std::string> got;
    char buffer[kMaxDatagram];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return got;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd;
  Endpoint address;
};

class AllocationFree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ledger_alloc_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    console_ = ::open((dir_ / "console.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(console_, 0);
    auto log = LogSink::create((dir_ / "log.txt").c_str(), console_);
    ASSERT_TRUE(log) << log.error().text;
    log_.emplace(std::move(*log));
    const auto address = resolveUdpAddress("127.0.0.1:0");
    ASSERT_TRUE(address) << address.error().text;
    auto conn = UdpSocket::bindTo(*address);
    ASSERT_TRUE(conn) << conn.error().text;
    conn_.emplace(std::move(*conn));
    handler_.emplace(ServerState{*log_, *conn_, messages_, clients_, mutex_});
    // Three known clients, so that insertions have notices to send.
    for (const Peer& p : peers_) handle("version", p);
  }

  void TearDown() override {
    handler_.reset();
    conn_.reset();
    log_.reset();
    ::close(console_);
    std::filesystem::remove_all(dir_);
  }

  void handle(const std::string& request, const Peer& from) {
    handler_->handle(request, from.address);
  }

  std::filesystem::path dir_;
  int console_ = -1;
  std::optional<LogSink> log_;
  std::optional<UdpSocket> conn_;
  RecordStore messages_;
  ClientRegistry clients_;
  std::mutex mutex_;
  std::optional<RequestHandler> handler_;
  Peer peers_[3];
};

TEST_F(AllocationFree, WarmRetrievalsAndFixedFormsAllocateNothing) {
  handle("foo=" + std::string(40, 'v'), peers_[0]);  // a value too long for inline storage
  const std::string requests[] = {"foo", "absent", "/help", "version", "version=1"};
  for (const auto& request : requests) handle(request, peers_[1]);  // buffers grow once here
  for (const auto& request : requests) {
    EXPECT_EQ(allocationsDuring([&] {
                for (int i = 0; i < 3; ++i) handle(request, peers_[1]);
              }),
              0u)
        << request;
  }
  const auto replies = peers_[1].drain();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back(), "You tried to create a 'version' key value pair\nThis isn't allowed.");
}

TEST_F(AllocationFree, OverwriteThatFitsAllocatesNothingAndOneThatOutgrowsDoes) {
  handle("key=" + std::string(32, 'a'), peers_[0]);
  handle("key=b", peers_[0]);
  for (const Peer& p : peers_) p.drain();

  const std::string same = "key=" + std::string(32, 'c');
  const std::string shorter = "key=d";
  const std::string longer = "key=" + std::string(200, 'e');
  EXPECT_EQ(allocationsDuring([&] { handle(same, peers_[0]); }), 0u);
  EXPECT_EQ(allocationsDuring([&] { handle(shorter, peers_[0]); }), 0u);
  // The counter does see the value outgrow its record.
  EXPECT_GT(allocationsDuring([&] { handle(longer, peers_[0]); }), 0u);

  const auto acks = peers_[0].drain();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[1], "INSERTED VALUE 'd'");
  const auto notices = peers_[2].drain();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1], "127.0.0.1 set value for key");
  EXPECT_EQ(peers_[1].drain().size(), 3u);
}

}  // namespace
}  // namespace ledger
