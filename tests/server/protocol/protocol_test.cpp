// The protocol table: each request form, in order, with its reply; the set notice; and the
// reply forms a datagram is recognised as, from the texts the replies are built of.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_endpoints.h"
#include "common/test_seed.h"

namespace ledger {
namespace {

struct Exchange {
  std::string request;
  RequestKind kind;
  std::string reply;
};

// One store for the whole conversation, so later rows see what earlier rows inserted.
TEST(Protocol, ConversationFollowsTheTable) {
  const std::vector<Exchange> conversation = {
      {"/help", RequestKind::help, std::string(kHelpReply)},
      {"/help ", RequestKind::retrieval, "ERROR: Query '/help ' not found."},
      {"version", RequestKind::version, "Quorbell's Tessaline_Ledger Version 1.4"},
      {"Version", RequestKind::retrieval, "ERROR: Query 'Version' not found."},
      {"version=1", RequestKind::versionRefused, std::string(kVersionRefusal)},
      {"myversion=1", RequestKind::versionRefused, std::string(kVersionRefusal)},
      {"a=version=b", RequestKind::versionRefused, std::string(kVersionRefusal)},
      {"a=version", RequestKind::insertion, "INSERTED VALUE 'version'"},
      {"a", RequestKind::retrieval, "a=version"},
      {"Version=2", RequestKind::insertion, "INSERTED VALUE '2'"},
      {"Version", RequestKind::retrieval, "Version=2"},
      {"", RequestKind::retrieval, "ERROR: Query '' not found."},
      {"=empty key", RequestKind::insertion, "INSERTED VALUE 'empty key'"},
      {"", RequestKind::retrieval, "=empty key"},
      {"foo=", RequestKind::insertion, "INSERTED VALUE ''"},
      {"foo", RequestKind::retrieval, "foo="},
      {"a=b=c", RequestKind::insertion, "INSERTED VALUE 'b=c'"},
      {"a", RequestKind::retrieval, "a=b=c"},
      {"=", RequestKind::insertion, "INSERTED VALUE ''"},
      {"", RequestKind::retrieval, "="},
      {"version", RequestKind::version, "Quorbell's Tessaline_Ledger Version 1.4"},
      {"line\nbreak=\x1b[31m", RequestKind::insertion, "INSERTED VALUE '\x1b[31m'"},
      {"line\nbreak", RequestKind::retrieval, "line\nbreak=\x1b[31m"},
  };
  RecordStore store(kTestSeed);
  std::string reply = "stale";
  for (const auto& e : conversation) {
    EXPECT_EQ(respond(store, e.request, 0, reply), e.kind) << e.request;
    EXPECT_EQ(reply, e.reply) << e.request;
  }
  // No record can carry the key "version": every such insertion holds "version=".
  EXPECT_EQ(store.find("version"), nullptr);
}

// The help page written out here line by line, so that a slip in the reply's text shows.
TEST(Protocol, HelpReplyIsAnLfAndTheTwentyLinesOfThePage) {
  const char* const page[] = {
      "---------- HELP PAGE ----------",
      "Insert:",
      "- Format: key=value",
      "- Example: foo=bar",
      "- Overwrites existing values.",
      "- Also broadcasts to all other clients that there is a value for your key (for you zell)",
      "",
      "Retrieve:",
      "- Format: key",
      "- Returns key=value",
      "- Example: message -> message=Hello,world!",
      "- \"version\" key returns server info",
      "- Attempts to modify \"version\" are ignored.",
      "",
      "Usage Examples:",
      "- Insert: foo=bar",
      "- Retrieve: foo",
      "- Version: version",
      "- /help: displays this page",
      "- /exit: exits the client",
  };
  std::string expected;
  for (const char* line : page) expected += std::string("\n") + line;
  ASSERT_EQ(expected.size(), 490u);
  EXPECT_EQ(kHelpReply, expected);
}

TEST(Protocol, FixedRepliesHaveTheirLengths) {
  EXPECT_EQ(kHelpReply.size(), 490u);
  EXPECT_EQ(kHelpReply.front(), '\n');
  EXPECT_NE(kHelpReply.back(), '\n');
  EXPECT_EQ(kVersionReply.size(), 39u);
  EXPECT_EQ(kVersionRefusal.size(), 66u);
}

TEST(Protocol, RespondGivesAnInsertionsKeyAndLeavesItAloneForTheOtherForms) {
  const struct {
    std::string request;
    std::string key;
  } cases[] = {
      {"a=b=c", "a"},           {"=v", ""},           {"k\n=", "k\n"},    {"a", "unset"},
      {"x=version=1", "unset"}, {"version", "unset"}, {"/help", "unset"},
  };
  RecordStore store(kTestSeed);
  std::string reply;
  for (const auto& c : cases) {
    std::string_view key = "unset";
    respond(store, c.request, 0, reply, key);
    EXPECT_EQ(key, c.key) << c.request;
  }
}

TEST(Protocol, InsertionSplitsAtTheFirstEquals) {
  const auto insertion = splitInsertion("a=b=c");
  EXPECT_EQ(insertion.key, "a");
  EXPECT_EQ(insertion.value, "b=c");
}

TEST(Protocol, SetNoticeCarriesTheBareIpText) {
  std::string notice;
  appendSetNotice(notice, testing::v6("::ffff:192.0.2.7", 4000), "foo");
  EXPECT_EQ(notice, "192.0.2.7 set value for foo");
  notice.clear();
  appendSetNotice(notice, testing::v6("fe80::1", 4000, 1), "");
  EXPECT_EQ(notice, "fe80::1 set value for ");
}

TEST(ServerReply, TheFourReplyFormsAreRecognisedAndNothingElse) {
  const struct {
    std::string text;
    bool reply;
  } cases[] = {
      {"ERROR: Query 'foo' not found.", true},
      {"ERROR: Query '' not found.", true},
      {"ERROR: Query ''' not found.' not found.", true},
      {"INSERTED VALUE 'bar'", true},
      {"INSERTED VALUE ''", true},
      {"INSERTED VALUE 'a=b'", true},
      {"ERROR: Store full, 'k' not inserted.", true},
      {"ERROR: Journal full, 'k' not inserted.", true},
      {"ERROR: Journal full, '' not inserted.", true},
      // The head and the tail must not share their quote.
      {"ERROR: Query ' not found.", false},
      {"INSERTED VALUE '", false},
      {"ERROR: Store full, ' not inserted.", false},
      // Near misses: each is an ordinary request.
      {"ERROR: Query 'foo' not found", false},
      {"ERROR: Query 'foo' not found.\n", false},
      {" ERROR: Query 'foo' not found.", false},
      {"error: query 'foo' not found.", false},
      {"ERROR: Query \"foo\" not found.", false},
      {"INSERTED VALUE 'bar", false},
      {"INSERTED VALUE bar'", false},
      {"INSERTED VALUE 'bar' ", false},
      {"INSERTED  VALUE 'bar'", false},
      {"ERROR: Store full, 'k' not inserted", false},
      {"ERROR: Journal full 'k' not inserted.", false},
      {"", false},
      {"E", false},
      {"I", false},
      {"foo", false},
      {"foo=bar", false},
      {"version", false},
      {"/help", false},
      // The fixed replies that are requests of their own (see docs/reliability.md).
      {std::string(kVersionReply), false},
      {std::string(kHelpReply), false},
      {std::string(kVersionRefusal), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServerReply(c.text), c.reply) << c.text;
}

// Each framed reply is recognised whatever the request put into it, quotes and reply texts too.
TEST(ServerReply, EveryFramedReplyIsRecognisedWhateverItCarries) {
  for (const FramedReply& frame :
       {kNotFoundReply, kInsertedReply, kStoreFullReply, kJournalFullReply}) {
    for (const std::string text : {"missing", "", "ERROR: Query 'x' not found.x", "a'b", "v", "'",
                                   "a=b", "INSERTED VALUE 'x'", "' not inserted."}) {
      std::string reply;
      appendReply(reply, frame, text);
      EXPECT_TRUE(isServerReply(reply)) << reply;
    }
  }
}

}  // namespace
}  // namespace ledger
