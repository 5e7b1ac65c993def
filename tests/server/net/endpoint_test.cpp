// Address texts and IP texts of IPv4, v4-mapped and IPv6 endpoints.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "common/test_endpoints.h"
#include "net/default_host.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

// Each case checks both texts of one endpoint. The address text brackets an IPv6 host and writes a
// v4-mapped address as plain IPv4. The IP text drops the port and any zone.
TEST(Endpoint, AddressAndIpTexts) {
  // The zone case needs the loopback interface's real index, found by its name, so that "%lo" is
  // expected on any host. A zero index means there is no such interface, and the test stops.
  const unsigned loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  struct Case {
    Endpoint endpoint;
    std::string address;
    std::string ip;
  } cases[] = {
      {v4("192.0.2.7", 50123), "192.0.2.7:50123", "192.0.2.7"},
      {v4("0.0.0.0", 0), "0.0.0.0:0", "0.0.0.0"},
      {v6("::ffff:127.0.0.1", 4000), "127.0.0.1:4000", "127.0.0.1"},
      {v6("::1", 2001), "[::1]:2001", "::1"},
      {v6("2001:db8::5", 65535), "[2001:db8::5]:65535", "2001:db8::5"},
      {v6("fe80::1", 7, loopback), "[fe80::1%lo]:7", "fe80::1"},
      // An index the system has no name for is written as its number.
      {v6("fe80::1", 7, 99999), "[fe80::1%99999]:7", "fe80::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressText(c.endpoint), c.address);
    EXPECT_EQ(ipText(c.endpoint), c.ip) << c.address;
  }
}

TEST(DefaultHost, PrivateRangesOnly) {
  const struct {
    const char* ip;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.1", true},       {"10.255.255.255", true}, {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},    {"172.15.255.255", false},
      {"192.168.1.1", true},    {"192.169.0.1", false},   {"127.0.0.1", false},
      {"192.0.2.2", false},     {"11.0.0.1", false},
  };
  for (const auto& c : cases) {
    in_addr a{};
    ::inet_pton(AF_INET, c.ip, &a);
    // isPrivateIpv4 takes the address in host byte order, so the network-order result of inet_pton
    // is converted first.
    EXPECT_EQ(isPrivateIpv4(ntohl(a.s_addr)), c.isPrivate) << c.ip;
  }
}

}  // namespace
}  // namespace ledger
