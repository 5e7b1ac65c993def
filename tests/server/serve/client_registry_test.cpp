// The client table: one client per address text, however its address arrives (IPv4, or IPv4
// mapped on an IPv6 socket), with ids in order of first contact and the texts the log shows; the
// bound that forgets the client heard from longest ago, forgetting on a report, and the walk that
// sends the notices of a batch to the clients known when each was queued while clients come and
// go, a reply to its one address.
#include "serve/client_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/test_endpoints.h"
#include "common/test_seed.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

TEST(ClientRegistry, OneClientPerAddressText) {
  ClientRegistry clients(kTestSeed);
  const auto first = clients.registerClient(v4("127.0.0.1", 5000));
  EXPECT_TRUE(first.isNew);
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(clients.text(first.id), "127.0.0.1:5000");

  const struct {
    Endpoint address;
    bool isNew;
    ClientId id;
    const char* text;
  } cases[] = {
      {v4("127.0.0.1", 5000), false, 0, "127.0.0.1:5000"},
      {v6("::ffff:127.0.0.1", 5000), false, 0, "127.0.0.1:5000"},  // same text, other bytes
      {v4("127.0.0.1", 5001), true, 1, "127.0.0.1:5001"},
      {v6("::1", 5000), true, 2, "[::1]:5000"},
      {v6("::ffff:127.0.0.1", 5001), false, 1, "127.0.0.1:5001"},
      {v6("::1", 5000), false, 2, "[::1]:5000"},
      {v4("127.0.0.2", 5000), true, 3, "127.0.0.2:5000"},
  };
  for (const auto& c : cases) {
    const auto registration = clients.registerClient(c.address);
    EXPECT_EQ(registration.isNew, c.isNew) << c.text;
    EXPECT_EQ(registration.id, c.id) << c.text;
    EXPECT_EQ(clients.text(registration.id), c.text);
  }
  EXPECT_EQ(clients.size(), 4u);
  // The table keeps the address of first contact, which the notices go to.
  EXPECT_EQ(clients.address(0).family(), AF_INET);
}

TEST(ClientRegistry, FullTableForgetsTheClientHeardFromLongestAgo) {
  ClientRegistry clients(kTestSeed, 3);
  const Endpoint a = v4("127.0.0.1", 1), b = v4("127.0.0.1", 2), c = v4("127.0.0.1", 3),
                 d = v4("127.0.0.1", 4);
  const struct {
    Endpoint address;
    bool isNew;
    const char* forgotten;  // nullptr: nobody
  } steps[] = {
      {a, true, nullptr},
      {b, true, nullptr},
      {c, true, nullptr},
      {a, false, nullptr},                          // heard from again: b is now the oldest
      {d, true, "127.0.0.1:2"},                     // b goes, although a was registered first
      {v6("::ffff:127.0.0.1", 3), false, nullptr},  // c, written another way
      {b, true, "127.0.0.1:1"},                     // b is new again; a is the oldest now
      {d, false, nullptr},
      {a, true, "127.0.0.1:3"},
  };
  for (const auto& step : steps) {
    const auto registration = clients.registerClient(step.address);
    const std::string text = addressText(step.address);
    EXPECT_EQ(registration.isNew, step.isNew) << text;
    EXPECT_EQ(registration.forgotOther, step.forgotten != nullptr) << text;
    if (step.forgotten != nullptr) {
      EXPECT_EQ(clients.forgottenText(), step.forgotten) << text;
    }
    EXPECT_LE(clients.size(), 3u);
  }
  EXPECT_EQ(clients.size(), 3u);
}

TEST(ClientRegistry, ForgettingFreesTheAddressAndTheId) {
  ClientRegistry clients(kTestSeed);
  const auto a = clients.registerClient(v4("127.0.0.1", 1)).id;
  const auto b = clients.registerClient(v4("127.0.0.1", 2)).id;
  // A report may carry the IPv4 address mapped, as an IPv6 socket gives it.
  EXPECT_TRUE(clients.forget(v6("::ffff:127.0.0.1", 1)));
  EXPECT_EQ(clients.forgottenText(), "127.0.0.1:1");
  EXPECT_FALSE(clients.forget(v4("127.0.0.1", 1)));  // a second report of it: nobody left
  EXPECT_FALSE(clients.forget(v4("127.0.0.1", 9)));  // never known
  EXPECT_EQ(clients.size(), 1u);
  const auto again = clients.registerClient(v4("127.0.0.1", 1));
  EXPECT_TRUE(again.isNew);
  EXPECT_EQ(again.id, a);  // the free id is taken again
  EXPECT_EQ(clients.registerClient(v4("127.0.0.1", 2)).id, b);
  EXPECT_EQ(clients.text(again.id), "127.0.0.1:1");
}

// Where the notices queued in one batch go, while clients leave and new ones take their ids: the
// destinations one-at-a-time handling gives.
TEST(ClientRegistry, NoticesOfABatchGoToTheClientsKnownWhenEachWasQueued) {
  ClientRegistry clients(kTestSeed, 3);
  std::vector<std::pair<std::string, Recipients>> batch;  // the key of each notice, its audience
  const Endpoint a = v4("127.0.0.1", 1), b = v4("127.0.0.1", 2), c = v4("127.0.0.1", 3),
                 d = v4("127.0.0.1", 4), e = v4("127.0.0.1", 5);
  const auto insert = [&](const Endpoint& from, const char* key) {
    batch.emplace_back(key, clients.noticeRecipients(clients.registerClient(from).id));
  };
  const auto walk = [&] {
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [key, audience] : batch) {
      forEachRecipient(
          audience, [&](const Endpoint& to, ClientId) { sent.emplace_back(key, addressText(to)); });
    }
    return sent;
  };
  clients.registerClient(a);
  clients.registerClient(b);
  clients.registerClient(c);
  insert(a, "1");     // to b and c
  clients.forget(c);  // c's port is reported closed
  insert(b, "2");     // to a
  insert(d, "3");     // d takes c's id: to a and b
  insert(e, "4");     // the table is full: a (the oldest) goes; to b and d
  insert(b, "5");     // to d and e
  clients.forget(b);  // the sender of "5" leaves before the batch is sent
  insert(a, "6");     // a is new again and takes an id: to d and e (not b: gone)

  std::vector<std::pair<std::string, std::string>> sent = walk();
  std::sort(sent.begin(), sent.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "127.0.0.1:2"}, {"1", "127.0.0.1:3"}, {"2", "127.0.0.1:1"}, {"3", "127.0.0.1:1"},
      {"3", "127.0.0.1:2"}, {"4", "127.0.0.1:2"}, {"4", "127.0.0.1:4"}, {"5", "127.0.0.1:4"},
      {"5", "127.0.0.1:5"}, {"6", "127.0.0.1:4"}, {"6", "127.0.0.1:5"},
  };
  EXPECT_EQ(sent, expected);

  // The next batch knows only who is left.
  batch.clear();
  insert(d, "7");
  sent = walk();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"7", "127.0.0.1:1"},
                                                                    {"7", "127.0.0.1:5"}}));

  // A reply goes to its one address, whoever the table knows.
  const Endpoint stranger = v4("127.0.0.1", 9);
  std::vector<std::string> replies;
  forEachRecipient(Recipients::one(stranger),
                   [&](const Endpoint& to, ClientId) { replies.push_back(addressText(to)); });
  EXPECT_EQ(replies, std::vector<std::string>{"127.0.0.1:9"});
}

}  // namespace
}  // namespace ledger
