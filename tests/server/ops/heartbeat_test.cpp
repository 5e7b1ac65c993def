// The heartbeat's messages to a notify socket the test holds, filled to the brim and drained again
// between beats given at chosen times: readiness that could not be sent is sent with the status
// until it is taken, and a status that could not be sent is sent again. No clock is read.
#include "ops/heartbeat.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/notify_stand_in.h"
#include "common/temp_dir.h"

namespace ledger {
namespace {

using namespace std::chrono_literals;
using test_common::NotifyStandIn;
using test_common::TempDir;
using Messages = std::vector<std::string>;

// A heartbeat whose notifier sends to `manager`, without a watchdog or a metrics file; the
// readings give `records` records.
class HeartbeatToAStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.bound());
    ::setenv("NOTIFY_SOCKET", manager_.name().c_str(), 1);
    ::unsetenv("WATCHDOG_USEC");
    auto notifier = ServiceNotifier::fromEnvironment();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(notifier && *notifier);
    heartbeat_.emplace(std::move(*notifier), std::nullopt, kStart);
  }

  void ready() {
    heartbeat_->ready([&](std::string_view line) { logged_.emplace_back(line); });
  }
  void beatAt(MonotonicTime now) {
    heartbeat_->beat(
        now, counters_,
        [&] {
          MetricsReadings values;
          values.records = records_;
          return values;
        },
        [&](std::string_view line) { logged_.emplace_back(line); });
  }
  static std::string status(int records) {
    return "STATUS=" + std::to_string(records) + " records, 0 clients, 0 requests/s";
  }

  static constexpr MonotonicTime kStart = 1000s;
  TempDir dir_;
  NotifyStandIn manager_{dir_.file("notify")};
  Counters counters_;
  int records_ = 0;
  std::optional<Heartbeat> heartbeat_;
  Messages logged_;
};

TEST_F(HeartbeatToAStandIn, ReadyThatFindsTheSocketFullIsSentWithTheStatusOnceThereIsRoom) {
  ASSERT_TRUE(manager_.fill());
  ready();
  beatAt(kStart);  // still full
  EXPECT_EQ(manager_.drain(), Messages{});
  ASSERT_EQ(logged_.size(), 1u) << "a failure is logged once when it begins";
  EXPECT_TRUE(
      logged_[0].starts_with("Failed to notify the service manager: sendto NOTIFY_SOCKET: "))
      << logged_[0];

  records_ = 2;
  beatAt(kStart + 1s);
  EXPECT_EQ(manager_.drain(), Messages{"READY=1\n" + status(2)});
  beatAt(kStart + 2s);  // taken: neither readiness nor the same status again
  EXPECT_EQ(manager_.drain(), Messages{});
  records_ = 3;
  beatAt(kStart + 3s);
  EXPECT_EQ(manager_.drain(), Messages{status(3)});
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(HeartbeatToAStandIn, ReadySentAtOnceIsNeverRepeatedAndAFailedStatusIsSentAgain) {
  ready();
  beatAt(kStart);
  EXPECT_EQ(manager_.drain(), (Messages{"READY=1", status(0)}));

  records_ = 1;
  ASSERT_TRUE(manager_.fill());
  beatAt(kStart + 1s);
  EXPECT_EQ(manager_.drain(), Messages{});
  beatAt(kStart + 2s);  // the same status as the one refused: it was never shown
  EXPECT_EQ(manager_.drain(), Messages{status(1)});
  beatAt(kStart + 3s);
  EXPECT_EQ(manager_.drain(), Messages{});
  EXPECT_EQ(logged_.size(), 1u);
}

}  // namespace
}  // namespace ledger
