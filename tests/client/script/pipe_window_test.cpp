// The pure parts of -pipe: the un-escaping of its lines, which replies can answer which request,
// and the window that decides what is in flight and takes the replies, driven with a clock of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "script/line_unescape.h"
#include "script/pipe_window.h"
#include "script/reply_match.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using Clock = PipeWindow::Clock;

TEST(LineUnescape, UndoesBackslashesAndHexBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain=text", "plain=text"}, {"", ""},
      {"a\\\\b", "a\\b"},           {"\\x00\\x0a\\x0D\\x7f\\xFF\\x3d", "\0\n\r\x7f\xff="s},
      {"k\\x3Dv=1", "k=v=1"},       {"\\\\x41", "\\x41"},
      {"\\x41\\\\\\x42", "A\\B"},
  };
  for (const auto& [line, request] : cases) {
    const auto unescaped = unescapeLine(line);
    ASSERT_TRUE(unescaped.has_value()) << line;
    EXPECT_EQ(*unescaped, request) << line;
  }
}

TEST(LineUnescape, AnyOtherBackslashIsAnErrorNamingItsByte) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"\\", 1},    {"ab\\q", 3},    {"\\n", 1},       {"a\\x4", 2}, {"\\x", 1},
      {"\\xg0", 1}, {"ok\\\\\\", 5}, {"\\x0\\x41", 1}, {"\\X41", 1},
  };
  for (const auto& [line, at] : cases) {
    const auto unescaped = unescapeLine(line);
    ASSERT_FALSE(unescaped.has_value()) << line;
    EXPECT_EQ(unescaped.error().text,
              "bad escape at byte " + std::to_string(at) + " (\\\\ or \\xNN expected)")
        << line;
  }
}

TEST(ReplyMatch, EachReplyAnswersOnlyTheRequestsItNames) {
  const std::string help = "\n---------- HELP PAGE ----------\nInsert:\n- Format: key=value";
  struct Case {
    std::string request;
    std::string reply;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"k=v", "INSERTED VALUE 'v'", true},
      {"k=v", "INSERTED VALUE 'w'", false},
      {"k=v=w", "INSERTED VALUE 'v=w'", true},
      {"k=", "INSERTED VALUE ''", true},
      {"k=v", "ERROR: Store full, 'k' not inserted.", true},
      {"k=v", "ERROR: Journal full, 'k' not inserted.", true},
      {"k=v", "ERROR: Store full, 'j' not inserted.", false},
      {"k=v", "k=v", false},
      {"k", "k=v", true},
      {"k", "k=", true},
      {"k", "k", false},
      {"k", "kk=v", false},
      {"k", "ERROR: Query 'k' not found.", true},
      {"k", "ERROR: Query 'j' not found.", false},
      {"", "=v", true},
      {"", "ERROR: Query '' not found.", true},
      {"k", "127.0.0.1 set value for k", false},
      {"version", "Quorbell's Tessaline_Ledger Version 1.4", true},
      {"version", "version=1", false},
      {"/help", help, true},
      {"/help", "ERROR: Query '/help' not found.", false},
      {"x=version=1", "You tried to create a 'version' key value pair\nThis isn't allowed.", true},
      {"x=version=1", "INSERTED VALUE 'version=1'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers(c.request, c.reply), c.answers) << c.request << " / " << c.reply;
  }
}

// Two requests that could take one datagram for their reply must never be in flight together:
// they share a token or one runs alone. Checked over requests and replies chosen to collide.
TEST(ReplyMatch, RequestsThatCouldShareAReplyShareAToken) {
  const std::string helpKey = "\n---------- HELP PAGE ----------\nInsert:\n- Format: key";
  const std::vector<std::string> requests = {
      "a=1",
      "b=1",
      "a=2",
      "a",
      "b",
      "",
      "=1",
      "version",
      "/help",
      "x=version=1",
      "y=version=2",
      "INSERTED VALUE 'c",
      "c=d'",
      "INSERTED VALUE 'c=d'",
      helpKey,
      "Quorbell's Tessaline_Ledger Version 2",
      "ERROR: Query 'a",
      "q=a' not found.",
  };
  const std::vector<std::string> replies = {
      "INSERTED VALUE '1'",
      "INSERTED VALUE '2'",
      "a=1",
      "b=1",
      "=1",
      "ERROR: Query 'a' not found.",
      "ERROR: Query '' not found.",
      "INSERTED VALUE 'd''",
      "INSERTED VALUE 'c=d''",
      "Quorbell's Tessaline_Ledger Version 2=x",
      "Quorbell's Tessaline_Ledger Version 1.4",
      "\n---------- HELP PAGE ----------\nInsert:\n- Format: key=value",
      "You tried to create a 'version' key value pair\nThis isn't allowed.",
      "ERROR: Store full, 'a' not inserted.",
      "ERROR: Query 'a=q' not found.",
      "INSERTED VALUE 'a' not found.'",
  };
  for (const auto& reply : replies) {
    const auto named = tokensOf(reply);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!answers(requests[i], reply)) continue;
      const auto first = claimOf(requests[i]);
      // The window finds the request by a token the datagram names.
      EXPECT_TRUE(std::ranges::any_of(
          first.tokens,
          [&](const std::string& t) { return std::ranges::find(named, t) != named.end(); }))
          << requests[i] << " / " << reply;
      for (std::size_t j = i + 1; j < requests.size(); ++j) {
        if (!answers(requests[j], reply)) continue;
        const auto second = claimOf(requests[j]);
        const bool shared = std::ranges::any_of(first.tokens, [&](const std::string& t) {
          return std::ranges::find(second.tokens, t) != second.tokens.end();
        });
        EXPECT_TRUE(shared || first.alone || second.alone)
            << requests[i] << " and " << requests[j] << " / " << reply;
      }
    }
  }
}

// The window with a clock of the test's own.
class Window : public testing::Test {
 protected:
  explicit Window(std::size_t size = 64) : window_(size, std::chrono::seconds{2}) {}

  void push(std::vector<std::string> requests) {
    for (auto& r : requests) window_.push(std::move(r), ++lines_);
  }
  // The requests due at the current time, by their text.
  std::vector<std::string> due() {
    const auto d = window_.due(now_);
    EXPECT_FALSE(d.expired.has_value());
    std::vector<std::string> sent;
    for (const auto& s : d.sends) sent.push_back(*s.request);
    return sent;
  }
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    while (auto r = window_.nextReply()) out.push_back(*r);
    return out;
  }
  void pass(milliseconds time) { now_ += time; }

  PipeWindow window_;
  std::size_t lines_ = 0;
  Clock::time_point now_ = Clock::now();
};

using Strings = std::vector<std::string>;

TEST_F(Window, RequestsOfOneKeyOrOneReplyWaitForTheEarlierOne) {
  push({"a=1", "b=2", "a=3", "c=4"});
  EXPECT_EQ(due(), (Strings{"a=1", "b=2"}));  // a=3 waits for a=1, and c=4 behind it
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(due(), (Strings{"a=3", "c=4"}));

  push({"d=4", "e", "e", "e=5"});
  EXPECT_EQ(due(), Strings{});  // d=4 would answer to the reply of c=4
  EXPECT_EQ(window_.take("INSERTED VALUE '4'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(due(), (Strings{"d=4", "e"}));
  EXPECT_EQ(window_.take("e=x", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(due(), Strings{"e"});
}

TEST_F(Window, RepliesArePrintedInTheOrderOfTheLinesAndNoticesAreSkipped) {
  push({"a=1", "b=2", "c", "version"});
  EXPECT_EQ(due().size(), 4u);
  EXPECT_EQ(window_.take("127.0.0.1 set value for a", 0), PipeWindow::Taken::other);
  EXPECT_EQ(window_.take("Quorbell's Tessaline_Ledger Version 1.4", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(window_.take("c=1", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(window_.take("INSERTED VALUE '2'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(replies(), Strings{});  // the first line has no reply yet
  EXPECT_EQ(window_.take("INSERTED VALUE '9'", 0), PipeWindow::Taken::other);
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(replies(), (Strings{"INSERTED VALUE '1'", "INSERTED VALUE '2'", "c=1",
                                "Quorbell's Tessaline_Ledger Version 1.4"}));
  EXPECT_TRUE(window_.empty());
}

// A resent request may be answered twice. The second reply must not be taken for the next
// request expecting the same text, which the server may not even have seen yet.
TEST_F(Window, AResendsSecondReplyIsNeverTakenForALaterRequest) {
  push({"k", "k"});
  EXPECT_EQ(due(), Strings{"k"});
  pass(milliseconds{250});
  EXPECT_EQ(due(), Strings{"k"});  // sent again
  EXPECT_EQ(window_.take("k=old", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(due(), Strings{});  // the claim lingers while a copy may still be answered
  EXPECT_EQ(window_.take("k=old", 0), PipeWindow::Taken::lateReply);
  EXPECT_EQ(due(), Strings{"k"});
  EXPECT_EQ(window_.take("k=new", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(replies(), (Strings{"k=old", "k=new"}));
}

TEST_F(Window, ALostCopyHoldsItsClaimForTheTimeoutAfterItsLastSend) {
  push({"a=1", "b=1"});
  EXPECT_EQ(due(), Strings{"a=1"});
  pass(milliseconds{250});
  EXPECT_EQ(due(), Strings{"a=1"});
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 0), PipeWindow::Taken::reply);
  pass(milliseconds{1999});
  EXPECT_EQ(due(), Strings{});
  pass(milliseconds{1});
  EXPECT_EQ(due(), Strings{"b=1"});
}

TEST_F(Window, ResendsDoubleTheirWaitUntilTheTimeout) {
  push({"a", "b"});
  EXPECT_EQ(due(), (Strings{"a", "b"}));
  EXPECT_EQ(window_.take("b=1", 0), PipeWindow::Taken::reply);
  std::vector<int> resends;
  for (int ms = 1; ms <= 2000; ++ms) {
    pass(milliseconds{1});
    const auto d = window_.due(now_);
    if (!d.sends.empty()) resends.push_back(ms);
    if (d.expired) {
      EXPECT_EQ(ms, 2000);
      EXPECT_EQ(d.expired->request, "a");
      EXPECT_EQ(d.expired->line, 1u);
      break;
    }
    ASSERT_LT(ms, 2000);
  }
  EXPECT_EQ(resends, (std::vector<int>{250, 750, 1750}));
}

// Requests sent together share their deadline. The one named when the timeout passes must be
// the first line without a reply, every line before it answered, so that a run started again
// from the named line leaves none out; whichever timer the clock meets first must not decide.
TEST(WindowTimeout, NamesTheFirstLineWithoutAReply) {
  struct Case {
    std::size_t lines;
    std::vector<std::size_t> unanswered;  // the lines whose every copy is lost
    bool stepwise;                        // the clock in steps of 1 ms, or one late wake-up
  };
  const std::vector<Case> cases = {
      {10, {4}, true},
      {10, {4}, false},
      {40, {5, 9, 30}, true},
      {40, {5, 9, 30}, false},
      {40, {31, 32, 33}, true},
      {40, {31, 32, 33}, false},
      {64, {2, 17, 40, 64}, true},
      {64, {2, 17, 40, 64}, false},
      {20, {1, 2, 3, 4, 5}, true},
      {20, {20, 19, 18, 1}, false},
      {32, {12, 13, 14, 15, 16, 17, 18, 19, 20}, true},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.unanswered) + " of " +
                             std::to_string(c.lines) + (c.stepwise ? " stepwise" : " late");
    PipeWindow window(64, std::chrono::seconds{2});
    for (std::size_t line = 1; line <= c.lines; ++line) {
      window.push("k" + std::to_string(line), line);
    }
    auto now = Clock::now();
    const auto last = now + std::chrono::seconds{10};
    std::optional<PipeWindow::Expired> expired;
    // Each round: what is due is sent, and every line not in `unanswered` is answered at once.
    while (!expired && now < last) {
      auto due = window.due(now);
      expired = due.expired;
      for (const auto& send : due.sends) {
        if (std::ranges::find(c.unanswered, send.line) != c.unanswered.end()) continue;
        (void)window.take(*send.request + "=v", send.socket);
      }
      now += c.stepwise ? milliseconds{1} : std::chrono::seconds{3};
    }
    ASSERT_TRUE(expired.has_value()) << name;
    const std::size_t first = std::ranges::min(c.unanswered);
    EXPECT_EQ(expired->line, first) << name;
    EXPECT_EQ(expired->request, "k" + std::to_string(first)) << name;
    // The replies before it are all in, and none after it is printed.
    std::size_t printed = 0;
    while (window.nextReply()) ++printed;
    EXPECT_EQ(printed, first - 1) << name;
  }
}

TEST_F(Window, ARetrievalSpelledLikeAnInsertionsReplyRunsAlone) {
  push({"INSERTED VALUE 'x", "y=x=1"});
  EXPECT_EQ(due(), Strings{"INSERTED VALUE 'x"});
  EXPECT_EQ(window_.take("INSERTED VALUE 'x=1'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(due(), Strings{"y=x=1"});
  EXPECT_EQ(replies(), Strings{"INSERTED VALUE 'x=1'"});
}

TEST_F(Window, FewerAreInFlightAfterALossAndMoreAfterReplies) {
  for (int i = 0; i < 64; ++i) push({"k" + std::to_string(i) + "=" + std::to_string(i)});
  EXPECT_EQ(due().size(), 32u);  // the first limit
  EXPECT_EQ(window_.take("INSERTED VALUE '0'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(due(), (Strings{"k32=32", "k33=33"}));  // one more for the reply
  pass(milliseconds{250});
  EXPECT_EQ(due().size(), 33u);  // every one in flight sent again: the limit halves
  for (int i = 1; i < 34; ++i) {
    EXPECT_EQ(window_.take("INSERTED VALUE '" + std::to_string(i) + "'", 0),
              PipeWindow::Taken::reply);
  }
  EXPECT_EQ(due().size(), 16u);
}

class SmallWindow : public Window {
 protected:
  SmallWindow() : Window(2) {}
};

TEST_F(SmallWindow, HoldsNoMoreThanItsSizeUntilTheOldestIsPrinted) {
  push({"a=1"});
  EXPECT_TRUE(window_.hasRoom());
  push({"b=2"});
  EXPECT_FALSE(window_.hasRoom());
  EXPECT_EQ(due().size(), 2u);
  EXPECT_EQ(window_.take("INSERTED VALUE '2'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(replies(), Strings{});
  EXPECT_FALSE(window_.hasRoom());
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 0), PipeWindow::Taken::reply);
  EXPECT_EQ(replies().size(), 2u);
  EXPECT_TRUE(window_.hasRoom());
}

TEST(WindowSockets, OnePerSixtyFourRequestsOfTheWindow) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1, 1}, {63, 1}, {64, 1}, {127, 1}, {128, 2}, {200, 3}, {256, 4}, {320, 4}, {1024, 4},
  };
  for (const auto& [size, sockets] : cases) {
    EXPECT_EQ(PipeWindow::socketsFor(size), sockets) << size;
    EXPECT_EQ(PipeWindow(size, std::chrono::seconds{2}).sockets(), sockets) << size;
  }
}

class WideWindow : public Window {
 protected:
  WideWindow() : Window(256) {}  // four sockets

  // What is due now, as line and socket.
  std::vector<std::pair<std::size_t, std::size_t>> dueSockets() {
    const auto d = window_.due(now_);
    EXPECT_FALSE(d.expired.has_value());
    std::vector<std::pair<std::size_t, std::size_t>> sent;
    for (const auto& s : d.sends) sent.emplace_back(s.line, s.socket);
    return sent;
  }
};

// Line i (from 0) on socket i % 4, the first burst too, and a resend on the socket of its first
// copy.
TEST_F(WideWindow, SpreadsEveryBurstOverTheSocketsAndResendsOnTheSameOne) {
  for (int i = 0; i < 40; ++i) push({"k" + std::to_string(i)});
  const auto first = dueSockets();
  ASSERT_EQ(first.size(), 32u);
  for (const auto& [line, socket] : first) EXPECT_EQ(socket, (line - 1) % 4) << line;
  for (int i = 0; i < 32; ++i) {
    if (i == 5 || i == 6) continue;
    EXPECT_EQ(window_.take("k" + std::to_string(i) + "=v", static_cast<std::size_t>(i % 4)),
              PipeWindow::Taken::reply)
        << i;
  }
  // Lines 6 and 7 unanswered; the limit, grown by the 30 replies, lets lines 33 to 40 out.
  const auto next = dueSockets();
  ASSERT_EQ(next.size(), 8u);
  for (const auto& [line, socket] : next) EXPECT_EQ(socket, (line - 1) % 4) << line;
  pass(milliseconds{250});
  auto resent = dueSockets();  // timers of one time pop in no set order
  std::ranges::sort(resent);
  EXPECT_EQ(
      resent,
      (std::vector<std::pair<std::size_t, std::size_t>>{
          {6, 1}, {7, 2}, {33, 0}, {34, 1}, {35, 2}, {36, 3}, {37, 0}, {38, 1}, {39, 2}, {40, 3}}));
}

// A reply that comes back to another socket than its request's answers nothing there, neither
// the request in flight nor, after a resend, its lingering claim.
TEST_F(WideWindow, TakesADatagramOnlyForARequestOfItsSocket) {
  push({"a", "b=1", "c"});  // sockets 0, 1 and 2
  EXPECT_EQ(due().size(), 3u);
  EXPECT_EQ(window_.take("a=x", 1), PipeWindow::Taken::other);
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 0), PipeWindow::Taken::other);
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 2), PipeWindow::Taken::other);
  EXPECT_EQ(window_.take("INSERTED VALUE '1'", 1), PipeWindow::Taken::reply);
  EXPECT_EQ(window_.take("a=y", 0), PipeWindow::Taken::reply);
  pass(milliseconds{250});
  EXPECT_EQ(due(), Strings{"c"});
  EXPECT_EQ(window_.take("c=1", 2), PipeWindow::Taken::reply);
  EXPECT_EQ(window_.take("c=1", 3), PipeWindow::Taken::other);  // the copy's reply elsewhere
  EXPECT_EQ(window_.take("c=1", 2), PipeWindow::Taken::lateReply);
  EXPECT_EQ(replies(), (Strings{"a=y", "INSERTED VALUE '1'", "c=1"}));
}

}  // namespace
