// The screen before the handler: the server's own address, the order of the reasons (the reply
// forms themselves are the protocol's), and the summary line of what was ignored.
#include "screen/datagram_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "common/test_endpoints.h"
#include "screen/ignored_summary.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

TEST(OwnAddress, ABoundSocketIsItsAddressAndPort) {
  const Destination unknown;
  const OwnAddress v4Own = OwnAddress::boundTo(v4("10.9.0.1", 2001));
  EXPECT_TRUE(v4Own.isSource(v4("10.9.0.1", 2001), unknown));
  EXPECT_FALSE(v4Own.isSource(v4("10.9.0.1", 2002), unknown));
  EXPECT_FALSE(v4Own.isSource(v4("10.9.0.2", 2001), unknown));
  EXPECT_FALSE(v4Own.needsDestinations());

  const OwnAddress v6Own = OwnAddress::boundTo(v6("::1", 2001));
  EXPECT_TRUE(v6Own.isSource(v6("::1", 2001), unknown));
  EXPECT_FALSE(v6Own.isSource(v6("::2", 2001), unknown));
  EXPECT_FALSE(v6Own.isSource(v4("0.0.0.1", 2001), unknown));
}

TEST(OwnAddress, OnEveryAddressTheDestinationTells) {
  const OwnAddress own = OwnAddress::everyAddress(2001);
  EXPECT_TRUE(own.needsDestinations());
  const auto at = [](const Endpoint& address) { return Destination{ipBitsOf(address), true}; };
  const Endpoint eth = v4("10.9.0.1", 2001);
  // Sent to itself: source and destination the same address, also v4-mapped on IPv6.
  EXPECT_TRUE(own.isSource(eth, at(eth)));
  EXPECT_TRUE(own.isSource(v6("::ffff:10.9.0.1", 2001), at(eth)));
  EXPECT_TRUE(own.isSource(eth, at(v6("::ffff:10.9.0.1", 0))));
  EXPECT_TRUE(own.isSource(v6("2001:db8::1", 2001), at(v6("2001:db8::1", 0))));
  // A sender elsewhere with the same port, this address from another port, another address.
  EXPECT_FALSE(own.isSource(v4("10.9.0.2", 2001), at(eth)));
  EXPECT_FALSE(own.isSource(v4("10.9.0.1", 2002), at(eth)));
  EXPECT_FALSE(own.isSource(v4("127.0.0.1", 2001), at(eth)));
  EXPECT_FALSE(own.isSource(eth, Destination{}));
}

TEST(DatagramScreen, TheFirstReasonThatAppliesIsGiven) {
  const auto allowed = parseAllowedNetworks("10.0.0.0/8");
  ASSERT_TRUE(allowed);
  const DatagramScreen screen(*allowed, OwnAddress::boundTo(v4("10.9.0.1", 2001)));
  const Destination none;
  const std::string reply = "ERROR: Query 'x' not found.";
  EXPECT_EQ(screen.check("x", v4("10.9.0.2", 5), none), Ignored::no);
  EXPECT_EQ(screen.check(reply, v4("10.9.0.2", 5), none), Ignored::reply);
  EXPECT_EQ(screen.check("x", v4("10.9.0.1", 2001), none), Ignored::ownAddress);
  EXPECT_EQ(screen.check(reply, v4("10.9.0.1", 2001), none), Ignored::ownAddress);
  EXPECT_EQ(screen.check(reply, v4("198.51.100.1", 2001), none), Ignored::outsideNetworks);
  EXPECT_EQ(screen.check("", v4("198.51.100.1", 5), none), Ignored::outsideNetworks);
}

// A v4-mapped source is an IPv4 sender only when its datagram was sent to an IPv4 address (the
// system maps both ends of an IPv4 datagram on an IPv6 socket); in an IPv6 datagram it is forged,
// and counted as from outside, whatever -a allows.
TEST(DatagramScreen, AMappedSourceInAnIpv6DatagramIsForged) {
  const auto at = [](const Endpoint& address) { return Destination{ipBitsOf(address), true}; };
  const Destination untold;
  const Endpoint forgedLoopback = v6("::ffff:127.0.0.1", 40000);
  const struct {
    const char* name;
    OwnAddress own;
    const char* allowed;
    Endpoint source;
    Destination destination;
    Ignored expected;
  } cases[] = {
      {"IPv4 on a dual-stack socket: mapped source, mapped destination",
       OwnAddress::everyAddress(2001), "local", forgedLoopback, at(v6("::ffff:127.0.0.1", 0)),
       Ignored::no},
      {"IPv4 on the mapped wildcard", OwnAddress::everyAddress(2001), "local",
       v6("::ffff:10.9.0.2", 5), at(v6("::ffff:10.9.0.1", 0)), Ignored::no},
      {"mapped source to a native IPv6 destination", OwnAddress::everyAddress(2001), "local",
       forgedLoopback, at(v6("fd09::1", 0)), Ignored::outsideNetworks},
      {"the same under any", OwnAddress::everyAddress(2001), "any", forgedLoopback,
       at(v6("fd09::1", 0)), Ignored::outsideNetworks},
      {"mapped source to the IPv6 loopback", OwnAddress::everyAddress(2001), "local",
       v6("::ffff:10.9.0.2", 5), at(v6("::1", 0)), Ignored::outsideNetworks},
      {"mapped source, destination not told", OwnAddress::everyAddress(2001), "any", forgedLoopback,
       untold, Ignored::outsideNetworks},
      {"the server's own address forged mapped over IPv6", OwnAddress::everyAddress(2001), "local",
       v6("::ffff:10.9.0.1", 2001), at(v6("fd09::1", 0)), Ignored::outsideNetworks},
      {"bound to a native IPv6 address", OwnAddress::boundTo(v6("2001:db8::1", 2001)), "any",
       forgedLoopback, untold, Ignored::outsideNetworks},
      {"bound to a mapped address", OwnAddress::boundTo(v6("::ffff:10.9.0.1", 2001)), "local",
       forgedLoopback, untold, Ignored::no},
      {"plain IPv4 socket bound to one address", OwnAddress::boundTo(v4("10.9.0.1", 2001)), "local",
       v4("127.0.0.1", 40000), untold, Ignored::no},
      {"plain IPv4 socket on every address", OwnAddress::everyAddress(2001), "local",
       v4("127.0.0.1", 40000), at(v4("10.9.0.1", 0)), Ignored::no},
      {"native IPv6 source and destination", OwnAddress::everyAddress(2001), "local",
       v6("fd09::2", 5), at(v6("fd09::1", 0)), Ignored::no},
      {"native IPv6 source on a bound socket", OwnAddress::boundTo(v6("::1", 2001)), "local",
       v6("::1", 5), untold, Ignored::no},
      {"native IPv6 source outside the networks", OwnAddress::everyAddress(2001), "local",
       v6("2001:db8::5", 5), at(v6("fd09::1", 0)), Ignored::outsideNetworks},
      // Not mapped, so not folded to 127.0.0.1: an IPv6 address outside `local`.
      {"IPv4-compatible source", OwnAddress::everyAddress(2001), "local", v6("::127.0.0.1", 5),
       at(v6("fd09::1", 0)), Ignored::outsideNetworks},
  };
  for (const auto& c : cases) {
    const auto allowed = parseAllowedNetworks(c.allowed);
    ASSERT_TRUE(allowed) << c.name;
    const DatagramScreen screen(*allowed, c.own);
    EXPECT_EQ(screen.check("colour=red", c.source, c.destination), c.expected) << c.name;
    // The rule holds for a datagram too long to be handled, judged by its sender alone.
    EXPECT_EQ(screen.check("", c.source, c.destination), c.expected) << c.name;
  }
}

TEST(IgnoredSummary, OneLineAMinuteWithTheCountsSinceTheLastAndTheLastSender) {
  IgnoredSummary summary;
  std::string lines;
  EXPECT_FALSE(summary.appendIfDue(0, lines));  // nothing ignored: nothing to tell
  summary.count(Ignored::outsideNetworks, v4("198.51.100.1", 40000));
  summary.count(Ignored::outsideNetworks, v4("198.51.100.2", 40000));
  summary.count(Ignored::reply, v6("fe80::1", 2001, 0));
  summary.count(Ignored::ownAddress, v4("10.9.0.1", 2001));
  ASSERT_TRUE(summary.pending());
  // The first line is not held back.
  ASSERT_TRUE(summary.appendIfDue(5'000, lines));
  EXPECT_EQ(lines,
            "Ignored 4 datagrams (2 from outside the allowed networks, 1 from this server's own "
            "address, 1 replies), the last from 10.9.0.1:2001\n");
  EXPECT_FALSE(summary.pending());

  lines.clear();
  summary.count(Ignored::reply, v6("2001:db8::5", 7));
  EXPECT_FALSE(summary.appendIfDue(5'000 + 59'999, lines));
  summary.count(Ignored::reply, v6("2001:db8::6", 8));
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(summary.appendIfDue(5'000 + 60'000, lines));
  EXPECT_EQ(lines,
            "Ignored 2 datagrams (0 from outside the allowed networks, 0 from this server's own "
            "address, 2 replies), the last from [2001:db8::6]:8\n");

  // Quiet for longer than a minute: the next one is told at once.
  lines.clear();
  summary.count(Ignored::outsideNetworks, v4("203.0.113.9", 9));
  EXPECT_TRUE(summary.appendIfDue(200'000, lines));
  EXPECT_EQ(summary.sinceStart().outsideNetworks, 3u);
  EXPECT_EQ(summary.sinceStart().ownAddress, 1u);
  EXPECT_EQ(summary.sinceStart().replies, 3u);
  EXPECT_EQ(summary.sinceStart().total(), 7u);
}

}  // namespace
}  // namespace ledger
