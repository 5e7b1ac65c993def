// The protocol: each request form in order and where an insertion splits, the fixed replies, the
// set notice, and the reply forms a datagram is recognised as, from the texts replies are built of.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledger {
namespace {

// Each form in order, the first that matches winning, and where an insertion is split. Key and
// value are views into the datagram, as the handler and the loop's prefetch borrow them.
TEST(Protocol, ParseGivesTheFirstFormThatMatches) {
  using enum RequestForm;
  const struct {
    std::string text;
    RequestForm form;
    std::string key;
    std::string value;
  } cases[] = {
      {"/help", help, "", ""},
      {"/help ", retrieval, "/help ", ""},
      {"/HELP", retrieval, "/HELP", ""},
      {"/help=1", insertion, "/help", "1"},
      {"version", version, "", ""},
      {"Version", retrieval, "Version", ""},
      {"version ", retrieval, "version ", ""},
      {"version=1", versionRefused, "", ""},
      {"version=", versionRefused, "", ""},
      {"myversion=1", versionRefused, "", ""},
      {"a=version=b", versionRefused, "", ""},
      {"a=version", insertion, "a", "version"},
      {"a=version =b", insertion, "a", "version =b"},
      {"Version=2", insertion, "Version", "2"},
      {"", retrieval, "", ""},
      {"=empty key", insertion, "", "empty key"},
      {"foo=", insertion, "foo", ""},
      {"a=b=c", insertion, "a", "b=c"},
      {"=", insertion, "", ""},
      {"k\n=", insertion, "k\n", ""},
      {std::string("a\0=b\0", 5), insertion, std::string("a\0", 2), std::string("b\0", 2)},
      {"line\nbreak=\x1b[31m", insertion, "line\nbreak", "\x1b[31m"},
      {"line\nbreak", retrieval, "line\nbreak", ""},
  };
  for (const auto& c : cases) {
    const ParsedRequest request = parseRequest(c.text);
    EXPECT_EQ(request.form, c.form) << c.text;
    EXPECT_EQ(request.key, c.key) << c.text;
    EXPECT_EQ(request.value, c.value) << c.text;
    EXPECT_EQ(request.text.data(), c.text.data()) << c.text;
    EXPECT_EQ(request.text.size(), c.text.size()) << c.text;
    if (c.form == insertion) {
      EXPECT_EQ(request.key.data(), c.text.data()) << c.text;
      EXPECT_EQ(request.value.data() + request.value.size(), c.text.data() + c.text.size())
          << c.text;
    }
    if (c.form == retrieval) {
      EXPECT_EQ(request.key.data(), c.text.data()) << c.text;
    }
  }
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

TEST(Protocol, SetNoticeIsTheIpTextThenTheKey) {
  std::string notice = "kept:";
  appendSetNotice(notice, "192.0.2.7", "foo");
  EXPECT_EQ(notice, "kept:192.0.2.7 set value for foo");
  notice.clear();
  appendSetNotice(notice, "fe80::1", "");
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
