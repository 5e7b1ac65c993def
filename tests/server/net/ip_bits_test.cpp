// What the screen asks of an address: whether it came v4-mapped, and whether a listening
// address is on every local address (the mapped wildcard among them).
#include "net/ip_bits.h"

#include <gtest/gtest.h>

#include <string>

#include "common/test_endpoints.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

TEST(IpBits, MappedAddressesAndEveryAddress) {
  const struct {
    const char* name;
    Endpoint endpoint;
    bool mapped;
    bool everyAddress;
  } cases[] = {
      {"0.0.0.0", v4("0.0.0.0", 2001), false, true},
      {"::", v6("::", 2001), false, true},
      // Bound by the system as every IPv4 address, on an IPv6 socket.
      {"::ffff:0.0.0.0", v6("::ffff:0.0.0.0", 2001), true, true},
      {"127.0.0.1", v4("127.0.0.1", 2001), false, false},
      {"::ffff:127.0.0.1", v6("::ffff:127.0.0.1", 2001), true, false},
      {"::1", v6("::1", 2001), false, false},
      {"2001:db8::1", v6("2001:db8::1", 2001), false, false},
      // IPv4-compatible and translated forms are IPv6 addresses like any other.
      {"::127.0.0.1", v6("::127.0.0.1", 2001), false, false},
      {"64:ff9b::7f00:1", v6("64:ff9b::7f00:1", 2001), false, false},
      {"no family", Endpoint{}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isV4Mapped(c.endpoint), c.mapped) << c.name;
    EXPECT_EQ(isEveryAddress(c.endpoint), c.everyAddress) << c.name;
  }
}

}  // namespace
}  // namespace ledger
