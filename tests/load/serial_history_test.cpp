// The history replay itself, on logs written by hand: a log that is one serial history gives no
// fault and each client's queue in order; each way a log can fail to be one is told.
#include "serial_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledger::load {
namespace {

const std::string kStart = "Restored 0 records from j\nUDP Server listening on 127.0.0.1:2001\n";
const std::string kA = "127.0.0.1:40001";
const std::string kB = "127.0.0.1:40002";

std::string joined(const std::string& client) { return "New client connected: " + client + "\n"; }
std::string received(const std::string& client, const std::string& text) {
  return "Received message from " + client + ": " + text + "\n";
}

TEST(SerialHistory, ASerialLogGivesEachClientItsRepliesAndTheNoticesOfItsTime) {
  const std::string log =
      kStart + joined(kA) + received(kA, "k=v\\x09w") + joined(kB) + received(kB, "k") +
      "Response sent to " + kB + ": k=v\\x09w\n" + received(kB, "k=x") +
      "Compacted journal j: 90 bytes to 40\n" + received(kA, "version") + "Version info sent to " +
      kA + "\n" + "Client disconnected: " + kB + " (port unreachable)\n" + received(kA, "k=y");
  const History history = replayHistory(log);
  EXPECT_EQ(history.faultCount, 0u) << ::testing::PrintToString(history.faults);
  EXPECT_EQ(history.requests, 5u);
  EXPECT_EQ(history.insertions, 3u);
  // A's first insertion came before B joined; B's insertion is told to A; B left before A's
  // last one.
  const std::vector<std::string> forA{"INSERTED VALUE 'v\tw'", "127.0.0.1 set value for k",
                                      "Quorbell's Tessaline_Ledger Version 1.4",
                                      "INSERTED VALUE 'y'"};
  const std::vector<std::string> forB{"k=v\tw", "INSERTED VALUE 'x'"};
  EXPECT_EQ(history.datagrams.at(kA), forA);
  EXPECT_EQ(history.datagrams.at(kB), forB);
}

TEST(SerialHistory, EachWayOutOfASerialHistoryIsAFault) {
  struct Case {
    const char* name;
    std::string log;
    std::string fault;  // a part of the first fault
  };
  const std::vector<Case> cases{
      // Two batches' lines swapped: B's retrieval is logged before the insertion it saw.
      {"retrieval before the insertion it saw",
       kStart + joined(kA) + joined(kB) + received(kB, "k") + "Response sent to " + kB + ": k=v\n" +
           received(kA, "k=v"),
       "line 6: after the request on line 5 expected \"Response sent to 127.0.0.1:40002: "
       "ERROR: Query 'k' not found.\""},
      {"reply line missing", kStart + joined(kA) + received(kA, "/help") + received(kA, "k=v"),
       "line 5: after the request on line 4 expected \"Help sent to 127.0.0.1:40001\""},
      {"request of a client never connected", kStart + received(kA, "k=v"),
       "line 3: request from 127.0.0.1:40001, which never connected"},
      {"a client connected twice", kStart + joined(kA) + joined(kA),
       "line 4: client 127.0.0.1:40001 connected while known"},
      {"an unknown line", kStart + joined(kA) + "Something else\n",
       "line 4: not a line of the history: Something else"},
      {"a torn last line", kStart + joined(kA) + "Received message fr",
       "line 4: not a line of the history"},
      {"no listening line", joined(kA), "no \"UDP Server listening on\" line"},
  };
  for (const Case& c : cases) {
    const History history = replayHistory(c.log);
    ASSERT_FALSE(history.faults.empty()) << c.name;
    EXPECT_NE(history.faults.front().find(c.fault), std::string::npos)
        << c.name << ": " << history.faults.front();
  }
  EXPECT_EQ(replayHistory(kStart + joined(kA) + "Received").faults.back(),
            "line 4: the log ends inside a line");
}

TEST(SerialHistory, UnescapingAndNoticeIpsFollowTheLogsTexts) {
  EXPECT_EQ(unescapeLogText("a\\x00b\\x7f\\x1fc"), std::string("a\0b\x7f\x1f"
                                                               "c",
                                                               6));
  EXPECT_EQ(unescapeLogText("\\x4"), "\\x4");    // cut short: as written
  EXPECT_EQ(unescapeLogText("\\xzz"), "\\xzz");  // not hex: as written
  EXPECT_EQ(noticeIp("127.0.0.1:40000"), "127.0.0.1");
  EXPECT_EQ(noticeIp("[::1]:40000"), "::1");
  EXPECT_EQ(noticeIp("[fe80::1%eth0]:40000"), "fe80::1");
}

TEST(SerialHistory, AComparisonTellsAnotherOrderFromOtherDatagrams) {
  const std::vector<std::string> owed{"a", "b", "c"};
  EXPECT_EQ(compareDatagrams(owed, owed), "");
  EXPECT_NE(compareDatagrams(owed, {"a", "c", "b"})
                .find("at 1: expected \"b\", received \"c\" "
                      "(the same datagrams in another order)"),
            std::string::npos);
  EXPECT_NE(compareDatagrams(owed, {"a", "b"}).find("(not the same datagrams)"), std::string::npos);
}

}  // namespace
}  // namespace ledger::load
