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
