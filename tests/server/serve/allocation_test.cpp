// No heap allocation in a warm turn of the request loop: a batch of retrievals (found or not) and
// fixed forms, and a batch of overwrites whose values fit the old ones' capacity, received, logged
// and answered (set notices too) through a real log sink and socket. Its own program, because it
// replaces the global operator new to count every allocation made while a batch is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/test_seed.h"
#include "common/udp_peer.h"
#include "log/log_sink.h"
#include "net/listen_address.h"
#include "net/udp_socket.h"
#include "serve/client_registry.h"
#include "serve/request_loop.h"
#include "store/record_store.h"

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

// A loopback peer (common/udp_peer.h) standing for one client; the loop's replies and notices
// land there.
using test_common::UdpPeer;

// One datagram of a batch: who sends it and what.
struct Request {
  const UdpPeer* from;
  std::string text;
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
    {
      const UdpPeer probe;  // a port that was free a moment ago
      server_ = probe.local();
    }
    const auto address = resolveUdpAddress("127.0.0.1:" + std::to_string(server_.port()));
    ASSERT_TRUE(address) << address.error().text;
    auto conn = UdpSocket::bindTo(*address);
    ASSERT_TRUE(conn) << conn.error().text;
    conn_.emplace(std::move(*conn));
    loop_.emplace(0, BorrowedState{*log_, std::span(&*conn_, 1), messages_, clients_, mutex_},
                  crew_);
    // Three known clients, so that insertions have notices to send.
    serve({{&peers_[0], "version"}, {&peers_[1], "version"}, {&peers_[2], "version"}});
    for (const UdpPeer& p : peers_) p.drain();
  }

  void TearDown() override {
    loop_.reset();
    conn_.reset();
    log_.reset();
    ::close(console_);
    std::filesystem::remove_all(dir_);
  }

  // Sends every request (on loopback each is queued before its send returns), then lets the
  // loop take them all in one turn.
  void serve(const std::vector<Request>& batch) {
    for (const Request& r : batch) {
      if (!r.from->sendTo(server_, r.text)) std::abort();
    }
    loop_->serveBatch();
  }

  std::filesystem::path dir_;
  int console_ = -1;
  std::optional<LogSink> log_;
  test_common::SocketAddress server_;
  std::optional<UdpSocket> conn_;
  RecordStore messages_{kTestSeed};
  ClientRegistry clients_{kTestSeed};
  std::mutex mutex_;
  Crew crew_{1, kDefaultMaxClients};
  std::optional<RequestLoop> loop_;
  UdpPeer peers_[3];
};

TEST_F(AllocationFree, WarmBatchOfRetrievalsAndFixedFormsAllocatesNothing) {
  serve({{&peers_[0], "foo=" + std::string(40, 'v')}});  // a value too long for inline storage
  for (const UdpPeer& p : peers_) p.drain();
  std::vector<Request> batch;
  for (const UdpPeer& p : peers_) {
    for (const char* text : {"foo", "absent", "/help", "version", "version=1"}) {
      batch.push_back({&p, text});
    }
  }
  serve(batch);  // buffers grow once here
  for (int i = 0; i < 3; ++i) EXPECT_EQ(allocationsDuring([&] { serve(batch); }), 0u) << i;

  for (const UdpPeer& p : peers_) {
    const auto replies = p.drain();
    ASSERT_EQ(replies.size(), 4u * 5u);  // the whole batch was taken at once, every turn
    EXPECT_EQ(replies[0], "foo=" + std::string(40, 'v'));
    EXPECT_EQ(replies[1], "ERROR: Query 'absent' not found.");
    EXPECT_EQ(replies.back(),
              "You tried to create a 'version' key value pair\nThis isn't allowed.");
  }
}

TEST_F(AllocationFree, WarmBatchOfOverwritesThatFitAllocatesNothingAndOneThatOutgrowsDoes) {
  const std::vector<Request> batch = {{&peers_[0], "key=" + std::string(32, 'c')},
                                      {&peers_[1], "key=d"},
                                      {&peers_[2], "other=" + std::string(20, 'e')}};
  serve(batch);
  serve(batch);
  for (const UdpPeer& p : peers_) p.drain();

  EXPECT_EQ(allocationsDuring([&] { serve(batch); }), 0u);
  // Each client gets its datagrams in the order of one-at-a-time handling: its acknowledgement
  // among the notices of the others' insertions.
  const std::string key = "127.0.0.1 set value for key";
  const std::string other = "127.0.0.1 set value for other";
  EXPECT_EQ(peers_[0].drain(), (std::vector<std::string>{
                                   "INSERTED VALUE '" + std::string(32, 'c') + "'", key, other}));
  EXPECT_EQ(peers_[1].drain(), (std::vector<std::string>{key, "INSERTED VALUE 'd'", other}));
  EXPECT_EQ(peers_[2].drain(),
            (std::vector<std::string>{key, key, "INSERTED VALUE '" + std::string(20, 'e') + "'"}));

  // The counter does see a value outgrow its record.
  const std::vector<Request> longer = {{&peers_[0], "key=" + std::string(200, 'f')}};
  EXPECT_GT(allocationsDuring([&] { serve(longer); }), 0u);
}

}  // namespace
}  // namespace ledger
