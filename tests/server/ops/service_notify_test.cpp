// The notify socket's address as NOTIFY_SOCKET names it, and WATCHDOG_USEC; the sending itself is
// tested against a stand-in socket by the end-to-end tests.
#include "ops/service_notify.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "log/log_detail.h"

namespace ledger {
namespace {

// A path's length counts its terminating NUL. An abstract name, whose leading '@' becomes a NUL
// byte, counts exactly its bytes. So 20 is the 19 path characters plus the NUL, and 14 is the NUL
// plus 13 name characters.
TEST(ServiceNotify, AddressIsAPathOrAnAbstractNameWithItsExactLength) {
  const auto path = parseNotifyAddress("/run/systemd/notify");
  ASSERT_TRUE(path);
  EXPECT_EQ(std::string(path->address.sun_path), "/run/systemd/notify");
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);  // with its NUL

  const auto abstract = parseNotifyAddress("@ledger/notify");
  ASSERT_TRUE(abstract);
  EXPECT_EQ(abstract->address.sun_path[0], '\0');
  EXPECT_EQ(std::string(abstract->address.sun_path + 1, 13), "ledger/notify");
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 14);  // no NUL counted

  // longest is one byte short of sun_path. A path that long fits with its NUL, and an '@' name
  // that long fits because the '@' takes the first byte. One character more fails either form.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
  EXPECT_TRUE(parseNotifyAddress("/" + longest.substr(1)));
  EXPECT_TRUE(parseNotifyAddress("@" + longest));
  for (const std::string& bad : {std::string(), std::string("@"), std::string("relative/path"),
                                 "/" + longest, "@" + longest + "x"}) {
    EXPECT_FALSE(parseNotifyAddress(bad)) << bad;
  }
}

// The value is an unsigned decimal count of microseconds with no unit, exponent or spaces. Zero
// and a count that overflows both give nullopt.
TEST(ServiceNotify, WatchdogPeriodIsAPositiveNumberOfMicroseconds) {
  EXPECT_EQ(parseWatchdogPeriod("30000000"), std::chrono::seconds(30));
  EXPECT_EQ(parseWatchdogPeriod("1"), std::chrono::microseconds(1));
  for (const char* bad : {"", "0", "-5", "10s", " 10", "1e6", "99999999999999999999999"}) {
    EXPECT_EQ(parseWatchdogPeriod(bad), std::nullopt) << bad;
  }
}

// The match is exact, case and trailing spaces included, and the error quotes the refused text and
// names -l.
TEST(LogDetail, AllOrEventsAndNothingElse) {
  EXPECT_EQ(parseLogDetail("all"), LogDetail::all);
  EXPECT_EQ(parseLogDetail("events"), LogDetail::events);
  for (const char* bad : {"", "ALL", "event", "events ", "none"}) {
    const auto parsed = parseLogDetail(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text,
              "invalid value '" + std::string(bad) + "' for -l: want all or events");
  }
}

}  // namespace
}  // namespace ledger
