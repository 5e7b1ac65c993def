// Flood and hostile datagrams: what arrives faster than it can be handled, or is random, or is
// larger than any request may be, must neither stop the server nor cost a good request its reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "load_server.h"
#include "reply_model.h"

namespace ledger::load {
namespace {

constexpr std::size_t kMaxRequest = 4096;
constexpr std::size_t kMaxUdpPayload = 65507;  // over IPv4
constexpr std::string_view kTooLong = "Failed to read from UDP connection: message too long\n";

TEST(Flood, ServerSurvivesDatagramsSentWithoutWaitingAndThenAnswersCorrectly) {
  TempDir dir;
  LoadServer server(dir);
  ASSERT_TRUE(server.ready());
  const std::size_t count = runSize(10'000, 100'000);
  std::string flooderText;
  {
    Client flooder(server.port());
    flooderText = flooder.addressText();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "flood" + std::to_string(i % 1000);
      flooder.send(i % 2 == 0 ? key + "=" + std::to_string(i) : key);
    }
  }  // its replies are never read: the socket is closed with its queue full

  // While the backlog lasts, the kernel may drop these too: ask until one is answered.
  Client client(server.port());
  std::optional<std::string_view> reply;
  for (int i = 0; i < 100 && !reply; ++i) {
    client.send("version");
    reply = client.receive(100ms);
  }
  EXPECT_EQ(reply, kVersionReply);
  while (client.receive(100ms)) {
  }
  client.send("after=flood");
  EXPECT_EQ(client.receive(), "INSERTED VALUE 'flood'");
  client.send("after");
  EXPECT_EQ(client.receive(), "after=flood");
  EXPECT_TRUE(server.running());

  // The store holds what the log says was handled: flood2 has the value of the last of its
  // settings the log shows (every datagram for it was one), or none when the kernel dropped all.
  const std::string log = testing::readFile(dir.file("log.txt"));
  const std::string received = "Received message from " + flooderText + ": ";
  const std::size_t handled = countOf(log, received);
  EXPECT_GT(handled, 0u);  // the first datagrams met an empty queue
  std::string expected = "ERROR: Query 'flood2' not found.";
  if (const auto last = log.rfind(received + "flood2="); last != std::string::npos) {
    const auto value = last + received.size();
    expected = log.substr(value, log.find('\n', value) - value);
  }
  client.send("flood2");
  EXPECT_EQ(client.receive(), expected);
  reportFigure("flood", std::to_string(count) + " datagrams sent without waiting, " +
                            std::to_string(handled) + " handled, " +
                            std::to_string(count - handled) +
                            " dropped by the kernel's queue; the server answered the next "
                            "requests correctly");
}

// Random bytes of every length from 0 to 4096, in random order, each followed by checking its
// reply; between them oversized datagrams of every length (a quick run takes every 251st) from
// 4097 to the UDP maximum. One request is in flight at a time, so the kernel drops nothing and
// every oversized datagram must show in the log as a receive failure.
TEST(Hostile, RandomAndOversizedDatagramsCostNoGoodReply) {
  TempDir dir;
  LoadServer server(dir);
  ASSERT_TRUE(server.ready());
  std::mt19937_64 random(20240611);
  std::vector<std::size_t> goodLengths(kMaxRequest + 1);
  for (std::size_t n = 0; n <= kMaxRequest; ++n) goodLengths[n] = n;
  std::shuffle(goodLengths.begin(), goodLengths.end(), random);
  std::vector<std::size_t> oversized;
  for (std::size_t n = kMaxRequest + 1; n <= kMaxUdpPayload; n += fullRun() ? 1 : 251) {
    oversized.push_back(n);
  }
  if (oversized.back() != kMaxUdpPayload) oversized.push_back(kMaxUdpPayload);

  Client client(server.port());
  ReplyModel model;
  std::string datagram;
  std::size_t good = 0;
  std::size_t wrong = 0;
  std::size_t lost = 0;
  const std::size_t rounds = std::max(goodLengths.size(), oversized.size());
  for (std::size_t i = 0; i < rounds; ++i) {
    if (i < oversized.size()) client.send(std::string(oversized[i], static_cast<char>(i)));
    // Past the random ones, short good requests keep each oversized one answered for.
    if (i < goodLengths.size()) {
      datagram.resize(goodLengths[i]);
      for (char& c : datagram) c = static_cast<char>(random());
    } else {
      datagram = "probe" + std::to_string(i % 97) + (i % 2 == 0 ? "=" + std::to_string(i) : "");
    }
    client.send(datagram);
    ++good;
    const auto reply = client.receive();
    if (!reply) {
      ++lost;
      continue;
    }
    if (*reply != model.reply(datagram)) ++wrong;
  }
  EXPECT_TRUE(server.running());
  client.send("version");
  EXPECT_EQ(client.receive(), kVersionReply);  // and nothing else was queued before it

  const std::string log = testing::readFile(dir.file("log.txt"));
  const std::size_t failures = countOf(log, kTooLong);
  reportFigure("hostile",
               std::to_string(goodLengths.size()) + " random datagrams (every length 0-4096) and " +
                   std::to_string(good - goodLengths.size()) + " probes: " + std::to_string(lost) +
                   " replies lost, " + std::to_string(wrong) + " wrong; " +
                   std::to_string(oversized.size()) + " oversized (4097-65507 bytes): " +
                   std::to_string(failures) + " logged as receive failures");
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(failures, oversized.size());
  EXPECT_EQ(countOf(log, "Received message from "), good + 1);
  // Whatever the bytes, the log stays one line per event with no raw control byte in it.
  EXPECT_EQ(firstRawControlByte(log), std::nullopt);
}

}  // namespace
}  // namespace ledger::load
