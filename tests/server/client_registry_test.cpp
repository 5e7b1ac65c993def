// The client table: one client per address text, however its address arrives (IPv4, or IPv4
// mapped on an IPv6 socket), with ids in order of first contact and the texts the log shows.
#include "client_registry.h"

#include <gtest/gtest.h>

#include "test_endpoints.h"
#include "test_seed.h"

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

TEST(ClientRegistry, SetNoticeCarriesTheBareIpText) {
  std::string notice;
  appendSetNotice(notice, v6("::ffff:192.0.2.7", 4000), "foo");
  EXPECT_EQ(notice, "192.0.2.7 set value for foo");
  notice.clear();
  appendSetNotice(notice, v6("fe80::1", 4000, 1), "");
  EXPECT_EQ(notice, "fe80::1 set value for ");
}

}  // namespace
}  // namespace ledger
