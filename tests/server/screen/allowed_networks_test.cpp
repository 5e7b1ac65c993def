// The "-a" list: which values are taken, which refused, and which senders each one serves.
#include "screen/allowed_networks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_endpoints.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

// An IPv4 address as the dual-stack socket gives it: v4-mapped in an IPv6 endpoint.
Endpoint mapped(const char* ip, std::uint16_t port) {
  return v6(("::ffff:" + std::string(ip)).c_str(), port);
}

// One -a value with the senders it must serve and those it must refuse; either list may be empty,
// as for "any".
struct SenderCase {
  const char* allowed;
  std::vector<Endpoint> served;
  std::vector<Endpoint> refused;
};

TEST(AllowedNetworks, EachValueServesItsNetworksAndNoOthers) {
  const SenderCase cases[] = {
      {"local",
       {v4("127.0.0.1", 1), v4("127.255.255.254", 1), v4("10.9.0.1", 2), v4("172.16.0.1", 3),
        v4("172.31.255.255", 3), v4("192.168.1.5", 4), v4("169.254.3.4", 5), v6("::1", 6),
        v6("fc00::1", 7), v6("fdff:ffff::1", 7), v6("fe80::1", 8, 2), v6("febf::1", 8),
        mapped("127.0.0.1", 9), mapped("10.1.2.3", 9)},
       {v4("198.51.100.1", 1), v4("172.32.0.1", 1), v4("172.15.255.255", 1), v4("11.0.0.1", 1),
        v4("192.169.0.1", 1), v4("0.0.0.0", 1), v6("::2", 1), v6("fe00::1", 1), v6("fec0::1", 1),
        v6("2001:db8::1", 1), mapped("198.51.100.1", 1)}},
      {"198.51.100.0/24",
       {v4("198.51.100.0", 1), v4("198.51.100.255", 1), mapped("198.51.100.7", 1)},
       {v4("198.51.101.0", 1), v4("198.51.99.255", 1), v4("127.0.0.1", 1), v6("::1", 1)}},
      {"local,198.51.100.0/24",
       {v4("198.51.100.9", 1), v4("10.9.0.1", 1), v6("::1", 1)},
       {v4("203.0.113.1", 1)}},
      {"198.51.100.7", {v4("198.51.100.7", 1)}, {v4("198.51.100.6", 1), v4("198.51.100.8", 1)}},
      {"0.0.0.0/0",
       {v4("1.2.3.4", 1), v4("255.255.255.255", 1), mapped("8.8.8.8", 1)},
       {v6("::1", 1), v6("2001:db8::1", 1)}},
      {"::/0", {v6("::1", 1), v6("2001:db8::1", 1)}, {v4("1.2.3.4", 1), mapped("1.2.3.4", 1)}},
      {"2001:db8::/32",
       {v6("2001:db8::1", 1), v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1)},
       {v6("2001:db9::", 1), v6("2001:db7:ffff::", 1), v4("32.1.13.184", 1)}},
      {"2001:db8:0:2::/63",
       {v6("2001:db8:0:2::", 1), v6("2001:db8:0:3:ffff::1", 1)},
       {v6("2001:db8:0:1:ffff::", 1), v6("2001:db8:0:4::", 1)}},
      {"2001:db8::1/128", {v6("2001:db8::1", 1)}, {v6("2001:db8::2", 1), v6("2001:db8::", 1)}},
      {"2001:db8::1:0:0:0/127",
       {v6("2001:db8::1:0:0:0", 1), v6("2001:db8::1:0:0:1", 1)},
       {v6("2001:db8::1:0:0:2", 1)}},
      // An IPv6 spelling of an IPv4 network is that IPv4 network.
      {"::ffff:198.51.100.0/120", {v4("198.51.100.3", 1), mapped("198.51.100.3", 1)}, {}},
      {"::ffff:198.51.100.3", {v4("198.51.100.3", 1)}, {v4("198.51.100.4", 1)}},
      {"any", {v4("198.51.100.1", 1), v6("2001:db8::1", 1), mapped("203.0.113.5", 1)}, {}},
      {"10.0.0.0/8,any", {v4("198.51.100.1", 1)}, {}},
  };
  for (const auto& c : cases) {
    // Every value here must parse; ASSERT stops the test at the first one that does not, and
    // prints the parser's own error text.
    const auto networks = parseAllowedNetworks(c.allowed);
    ASSERT_TRUE(networks) << c.allowed << ": " << networks.error().text;
    // Port numbers and the scope given to fe80::1 vary across these senders, so a served result
    // shows the port and scope play no part.
    for (const Endpoint& sender : c.served) {
      EXPECT_TRUE(networks->allows(sender)) << c.allowed << " " << addressText(sender);
    }
    for (const Endpoint& sender : c.refused) {
      EXPECT_FALSE(networks->allows(sender)) << c.allowed << " " << addressText(sender);
    }
  }
}

TEST(AllowedNetworks, LocalIsTheDefaultsList) {
  // The default list holds 8 prefixes and is not the allow-all form that "any" gives.
  const auto local = AllowedNetworks::local();
  EXPECT_FALSE(local.allowsAll());
  EXPECT_EQ(local.prefixes().size(), 8u);
  EXPECT_TRUE(AllowedNetworks::any().allowsAll());
  // The default option value is the keyword text, not its prefixes, so the same parser handles
  // both.
  EXPECT_EQ(kDefaultAllowedNetworks, "local");
}

// Refusals cover empty items anywhere in the list, prefix lengths with a sign, a leading zero, a
// space or out of range, host bits set past the prefix, and keywords in the wrong case, which fall
// through to address parsing.
TEST(AllowedNetworks, BadValuesAreRefusedNamingTheOptionAndTheValue) {
  const struct {
    const char* text;
    // Only a part of the message: the check is a substring search, so wording around it may
    // change.
    const char* reason;  // a part of the error
  } cases[] = {
      {"", "empty"},
      {",", "empty"},
      {"local,", "empty"},
      {",local", "empty"},
      {"10.0.0.0/8,,local", "empty"},
      {"10.0.0.0/33", "0 to 32"},
      {"10.0.0.0/-1", "0 to 32"},
      {"10.0.0.0/+8", "0 to 32"},
      {"10.0.0.0/08", "0 to 32"},
      {"10.0.0.0/", "0 to 32"},
      {"10.0.0.0/8/8", "0 to 32"},
      {"10.0.0.0/ 8", "0 to 32"},
      {"10.0.0.0/1000", "0 to 32"},
      {"2001:db8::/129", "0 to 128"},
      {"::/00", "0 to 128"},
      {"10.0.0.1/8", "bits set past"},
      {"198.51.100.1/24", "bits set past"},
      {"0.0.0.1/0", "bits set past"},
      {"2001:db8::1/32", "bits set past"},
      {"fe80::1/10", "bits set past"},
      {"2001:db8:0:1::/63", "bits set past"},
      {"::ffff:10.0.0.0/64", "::ffff:0:0/96"},
      {"10.0.0", "not an IPv4 address"},
      {"10.0.0.256", "not an IPv4 address"},
      {"010.0.0.1", "not an IPv4 address"},
      {" 10.0.0.1", "not an IPv4 address"},
      {"10.0.0.1 ", "not an IPv4 address"},
      {"localhost", "not an IPv4 address"},
      {"LOCAL", "not an IPv4 address"},
      {"Any", "not an IPv4 address"},
      {"none", "not an IPv4 address"},
      {"fe80::1%eth0", "not an IPv6 address"},
      {"fe80::1%eth0/64", "not an IPv6 address"},
      {"[::1]", "not an IPv6 address"},
      {"2001:db8:::/48", "not an IPv6 address"},
      {"/8", "not an IPv4 address"},
      {"local;10.0.0.0/8", "not an IPv4 address"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseAllowedNetworks(c.text);
    // A value that parses here would make the error() call below invalid, so ASSERT ends the test
    // first.
    ASSERT_FALSE(parsed) << c.text;
    const std::string& error = parsed.error().text;
    EXPECT_EQ(error.rfind(std::string("invalid value '") + c.text + "' for -a: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
}

}  // namespace
}  // namespace ledger
