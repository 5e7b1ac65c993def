// The batch handler: the reply to each request form against the store; the datagrams in their
// sending order across every destination (each request's reply in turn, an insertion's
// acknowledgement before its set notices, the notices going to the clients known at that moment;
// a socket sees only its own datagrams, so this order shows here); refused insertions; what the
// batch journals; the log detail.
#include "serve/request_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/test_endpoints.h"
#include "common/test_seed.h"
#include "journal/journal_format.h"
#include "protocol/protocol.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

using Sending = std::vector<std::pair<std::string, std::string>>;  // destination, payload

// A handler over a store, a client table and counters of its own; the tests bind the parts by
// name (auto& [store, clients, mutex, counters, handler] = rig).
struct RigOptions {
  std::size_t records = 16;
  std::size_t clients = kDefaultMaxClients;
  Journaling journaling = Journaling::off;
  LogDetail detail = LogDetail::all;
};
struct Rig {
  explicit Rig(RigOptions options)
      : store(options.records, kTestSeed),
        clients(kTestSeed, options.clients),
        handler(store, clients, shared, counters, options.journaling, options.detail) {}

  RecordStore store;
  ClientRegistry clients;
  SharedHandling shared;
  WorkerCounters counters;
  RequestHandler handler;
};

// Every reply a client gets from one conversation, in order: the forms as parsed (see the
// protocol's table), answered against one store, so later rows see what earlier rows inserted.
TEST(RequestHandler, ConversationFollowsTheTable) {
  const std::pair<std::string, std::string> conversation[] = {
      {"/help", std::string(kHelpReply)},
      {"/help ", "ERROR: Query '/help ' not found."},
      {"version", "Quorbell's Tessaline_Ledger Version 1.4"},
      {"Version", "ERROR: Query 'Version' not found."},
      {"version=1", std::string(kVersionRefusal)},
      {"myversion=1", std::string(kVersionRefusal)},
      {"a=version=b", std::string(kVersionRefusal)},
      {"a=version", "INSERTED VALUE 'version'"},
      {"a", "a=version"},
      {"Version=2", "INSERTED VALUE '2'"},
      {"Version", "Version=2"},
      {"", "ERROR: Query '' not found."},
      {"=empty key", "INSERTED VALUE 'empty key'"},
      {"", "=empty key"},
      {"foo=", "INSERTED VALUE ''"},
      {"foo", "foo="},
      {"a=b=c", "INSERTED VALUE 'b=c'"},
      {"a", "a=b=c"},
      {"=", "INSERTED VALUE ''"},
      {"", "="},
      {"version", "Quorbell's Tessaline_Ledger Version 1.4"},
      {"line\nbreak=\x1b[31m", "INSERTED VALUE '\x1b[31m'"},
      {"line\nbreak", "line\nbreak=\x1b[31m"},
  };
  Rig rig({.records = RecordStore::kReservedRecords});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  for (const auto& [request, reply] : conversation) {
    handler.startBatch();
    handler.handle(parseRequest(request), alice);
    std::vector<std::string> replies;
    handler.output().datagrams.forEach(
        [&](std::string_view text, const Recipients&) { replies.emplace_back(text); });
    EXPECT_EQ(replies, std::vector<std::string>{reply}) << request;
  }
  // No record can carry the key "version": every such insertion holds "version=".
  EXPECT_EQ(store.find("version"), nullptr);
}

// A set notice names its sender by the bare IP text: an IPv4 client on the dual stack socket
// dotted, not mapped; an IPv6 one without port, brackets or zone.
TEST(RequestHandler, SetNoticeCarriesTheBareIpText) {
  Rig rig({});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint mapped = v6("::ffff:192.0.2.7", 4000);
  const Endpoint linkLocal = v6("fe80::1", 4000, 1);
  handler.handle(parseRequest("version"), linkLocal);
  handler.startBatch();
  handler.handle(parseRequest("foo=1"), mapped);
  handler.handle(parseRequest("=x"), linkLocal);
  std::vector<std::string> notices;
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint&, ClientId) {
                    if (!payload.starts_with("INSERTED")) notices.emplace_back(payload);
                  });
  EXPECT_EQ(notices,
            (std::vector<std::string>{"192.0.2.7 set value for foo", "fe80::1 set value for "}));
}

TEST(RequestHandler, BatchSendsEachReplyAndThenItsNoticesInHandlingOrder) {
  Rig rig({});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  const Endpoint carol = v6("::1", 5002);
  const std::pair<const Endpoint*, const char*> batch[] = {
      {&alice, "version"}, {&bob, "x"},   {&alice, "k=1"}, {&carol, "k"},
      {&carol, "k=2"},     {&bob, "k=3"}, {&bob, "k"},
  };
  for (const auto& [from, request] : batch) handler.handle(parseRequest(request), *from);

  Sending sent;
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint& to, ClientId) {
                    sent.emplace_back(addressText(to), payload);
                  });
  const std::string a = "127.0.0.1:5000", b = "127.0.0.1:5001", c = "[::1]:5002";
  const Sending expected = {
      {a, "Quorbell's Tessaline_Ledger Version 1.4"},
      {b, "ERROR: Query 'x' not found."},
      {a, "INSERTED VALUE '1'"},
      {b, "127.0.0.1 set value for k"},  // carol is not known yet
      {c, "k=1"},
      {c, "INSERTED VALUE '2'"},
      {a, "::1 set value for k"},
      {b, "::1 set value for k"},
      {b, "INSERTED VALUE '3'"},
      {a, "127.0.0.1 set value for k"},
      {c, "127.0.0.1 set value for k"},
      {b, "k=3"},
  };
  EXPECT_EQ(sent, expected);
}

// A client forgotten after a notice was queued for it still gets that notice, at its place
// among the clients known then; the newcomer given its id gets only the later ones.
TEST(RequestHandler, ANoticeKeepsItsOrderWhenAClientIsForgottenInTheBatch) {
  Rig rig({.clients = 3});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  const Endpoint carol = v6("::1", 5002);
  const Endpoint dave = v4("127.0.0.1", 5003);
  handler.handle(parseRequest("version"), alice);
  handler.handle(parseRequest("version"), bob);
  handler.handle(parseRequest("version"), carol);
  handler.startBatch();
  handler.handle(parseRequest("k=1"), alice);
  handler.portUnreachable(bob);
  handler.handle(parseRequest("k"), dave);  // takes bob's id
  handler.handle(parseRequest("k=2"), carol);

  Sending sent;
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint& to, ClientId) {
                    sent.emplace_back(addressText(to), payload);
                  });
  const std::string a = "127.0.0.1:5000", b = "127.0.0.1:5001", c = "[::1]:5002",
                    d = "127.0.0.1:5003";
  const Sending expected = {
      {a, "INSERTED VALUE '1'"},
      {b, "127.0.0.1 set value for k"},  // forgotten since, at its old place
      {c, "127.0.0.1 set value for k"},
      {d, "k=1"},
      {c, "INSERTED VALUE '2'"},
      {a, "::1 set value for k"},
      {d, "::1 set value for k"},  // in bob's place now
  };
  EXPECT_EQ(sent, expected);
}

// With the journal out of room, each insertion gets the refusal and its line, and is neither
// stored, journaled nor told to anyone; every other form goes on, and so do insertions once the
// room is back.
TEST(RequestHandler, InsertionsRefusedWhileTheJournalIsFullAndTakenAgainAfter) {
  Rig rig({.journaling = Journaling::on});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  handler.handle(parseRequest("k=1"), alice);
  handler.handle(parseRequest("version"), bob);
  handler.startBatch();
  handler.refuseInsertions(true);
  for (const char* request : {"k=2", "new=x", "k", "version=3", "=v"})
    handler.handle(parseRequest(request), bob);

  Sending sent;
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint& to, ClientId) {
                    sent.emplace_back(addressText(to), payload);
                  });
  const std::string b = "127.0.0.1:5001";
  EXPECT_EQ(sent,
            (Sending{{b, "ERROR: Journal full, 'k' not inserted."},
                     {b, "ERROR: Journal full, 'new' not inserted."},
                     {b, "k=1"},
                     {b, "You tried to create a 'version' key value pair\nThis isn't allowed."},
                     {b, "ERROR: Journal full, '' not inserted."}}));
  EXPECT_EQ(handler.output().lines,
            "Received message from 127.0.0.1:5001: k=2\n"
            "Response sent to 127.0.0.1:5001: ERROR: Journal full, 'k' not inserted.\n"
            "Received message from 127.0.0.1:5001: new=x\n"
            "Response sent to 127.0.0.1:5001: ERROR: Journal full, 'new' not inserted.\n"
            "Received message from 127.0.0.1:5001: k\n"
            "Response sent to 127.0.0.1:5001: k=1\n"
            "Received message from 127.0.0.1:5001: version=3\n"
            "User attempted to modify 'version', response sent.\n"
            "Received message from 127.0.0.1:5001: =v\n"
            "Response sent to 127.0.0.1:5001: ERROR: Journal full, '' not inserted.\n");
  EXPECT_TRUE(handler.output().journal.empty());
  EXPECT_EQ(store.find("new"), nullptr);
  EXPECT_EQ(store.find("k")->value(), "1");
  EXPECT_EQ(counters.journalFullRefusals.value(), 3u);

  handler.startBatch();
  handler.refuseInsertions(false);
  handler.handle(parseRequest("k=2"), bob);
  EXPECT_EQ(store.find("k")->value(), "2");
  EXPECT_FALSE(handler.output().journal.empty());
  EXPECT_EQ(counters.journalFullRefusals.value(), 3u);
}

// An insertion the store's bound refuses: its reply and the retrieval row's log line, no notice,
// no journal entry; the batch's other insertions are journaled and told as ever.
TEST(RequestHandler, AStoreFullInsertionIsAnsweredAndLoggedButNeitherJournaledNorTold) {
  Rig rig({.journaling = Journaling::on});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  handler.handle(parseRequest("version"), bob);
  handler.handle(parseRequest("a=1"), alice);
  handler.startBatch();
  store.setBound(store.heldBytes());  // room for inline records in the table it has, no more
  const std::string longValue(40, 'v');
  handler.handle(parseRequest("b=" + longValue), alice);
  handler.handle(parseRequest("a=2"), alice);
  Sending sent;
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint& to, ClientId) {
                    sent.emplace_back(addressText(to), payload);
                  });
  const std::string a = "127.0.0.1:5000", b = "127.0.0.1:5001";
  const Sending expected = {
      {a, "ERROR: Store full, 'b' not inserted."},
      {a, "INSERTED VALUE '2'"},
      {b, "127.0.0.1 set value for a"},
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(handler.output().lines,
            "Received message from " + a + ": b=" + longValue + "\nResponse sent to " + a +
                ": ERROR: Store full, 'b' not inserted.\nStore full, refusing insertions\n" +
                "Received message from " + a + ": a=2\n");
  JournalBatch only;
  only.add("a", "2", Stored{true, 1});
  EXPECT_EQ(handler.output().journal.entries(), only.entries());
  EXPECT_EQ(handler.output().journal.liveDelta(), only.liveDelta());
  EXPECT_EQ(store.find("b"), nullptr);
}

// The store's refusal names the key with the bytes the request gave it, and tells nobody else.
TEST(RequestHandler, TheStoreRefusesWithTheKeyAsGiven) {
  Rig rig({.records = 64});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  handler.handle(parseRequest("version"), bob);
  store.setBound(store.heldBytes());
  const std::string request = std::string("k\x01\xff'=", 5) + std::string(40, 'v');
  for (const std::string& text : {request, std::string("k"), std::string("k=1")}) {
    handler.handle(parseRequest(text), alice);
  }
  Sending sent;
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint& to, ClientId) {
                    sent.emplace_back(addressText(to), payload);
                  });
  constexpr char kRefusal[] = "ERROR: Store full, 'k\x01\xff'' not inserted.";
  const std::string a = "127.0.0.1:5000", b = "127.0.0.1:5001";
  const Sending expected = {
      {b, "Quorbell's Tessaline_Ledger Version 1.4"},
      {a, std::string(kRefusal, sizeof kRefusal - 1)},
      {a, "ERROR: Query 'k' not found."},
      // A short record fits inline in a slot the store already holds.
      {a, "INSERTED VALUE '1'"},
      {b, "127.0.0.1 set value for k"},
  };
  EXPECT_EQ(sent, expected);
}

// A refusal of either kind logs its request lines with LogDetail::all only; the store's bound
// logs its state when it changes, with either detail: full at the first refusal, room again when
// an insertion that needed room is taken (an overwrite that fits tells nothing). The journal's
// state lines are the loop's, not the handler's.
TEST(RequestHandler, RefusalsLogTheStoreStateOnceEachAndTheirRequestsOnlyWithAll) {
  const std::string longValue(40, 'v');
  const struct {
    std::string request;
    bool journalFull;
    std::string reply;
    std::string stateLine;  // "" for none
  } rows[] = {
      {"b=" + longValue, false, "ERROR: Store full, 'b' not inserted.",
       "Store full, refusing insertions"},
      {"c=" + longValue, false, "ERROR: Store full, 'c' not inserted.", ""},
      {"a=2", false, "INSERTED VALUE '2'", ""},
      {"c", false, "ERROR: Query 'c' not found.", ""},
      {"n=1", false, "INSERTED VALUE '1'", "Store has room again, accepting insertions"},
      {"a=3", false, "INSERTED VALUE '3'", ""},
      {"d=" + longValue, false, "ERROR: Store full, 'd' not inserted.",
       "Store full, refusing insertions"},
      {"e=1", true, "ERROR: Journal full, 'e' not inserted.", ""},
      {"f=" + longValue, true, "ERROR: Journal full, 'f' not inserted.", ""},
      {"g=" + longValue, false, "ERROR: Store full, 'g' not inserted.", ""},
  };
  for (const LogDetail detail : {LogDetail::all, LogDetail::events}) {
    SCOPED_TRACE(detail == LogDetail::all ? "all" : "events");
    Rig rig({.journaling = Journaling::on, .detail = detail});
    auto& [store, clients, shared, counters, handler] = rig;
    const Endpoint alice = v4("127.0.0.1", 5000);
    handler.handle(parseRequest("a=1"), alice);
    handler.startBatch();
    store.setBound(store.heldBytes());  // room for inline records in the table it has, no more
    const std::string a = "127.0.0.1:5000";
    std::string expected;
    Sending replies;
    for (const auto& row : rows) {
      handler.refuseInsertions(row.journalFull);
      handler.handle(parseRequest(row.request), alice);
      replies.emplace_back(a, row.reply);
      if (detail == LogDetail::all) {
        expected += "Received message from " + a + ": " + row.request + "\n";
      }
      // Every reply but a taken insertion's has its line; the state line follows them.
      if (detail == LogDetail::all && !row.reply.starts_with("INSERTED VALUE ")) {
        expected += "Response sent to " + a + ": " + row.reply + "\n";
      }
      if (!row.stateLine.empty()) expected += row.stateLine + "\n";
    }
    Sending sent;
    forEachDatagram(handler.output().datagrams,
                    [&](std::string_view payload, const Endpoint& to, ClientId) {
                      sent.emplace_back(addressText(to), payload);
                    });
    EXPECT_EQ(sent, replies);
    EXPECT_EQ(handler.output().lines, expected);
    EXPECT_EQ(counters.storeFullRefusals.value(), 4u);
    EXPECT_EQ(counters.journalFullRefusals.value(), 2u);
    EXPECT_EQ(counters.retrievalMisses.value(), 1u);
  }
}

// The entries the store's records take in a journal, all together: a journal's live size
// without its frames.
std::ptrdiff_t entryBytes(const RecordStore& store) {
  std::size_t bytes = 0;
  for (const message& record : store.messages()) {
    bytes += journal::entrySize(record.key(), record.value());
  }
  return static_cast<std::ptrdiff_t>(bytes);
}

// A batch journals exactly the insertions the store took, in order, and its live delta is what
// they changed in the records' entries: new keys, overwrites shorter and longer, a key written
// twice, and between them insertions the store's bound refused, neither stored nor journaled.
TEST(RequestHandler, TheJournalHoldsWhatTheStoreTookAndTheLiveChangeItMade) {
  Rig rig({.journaling = Journaling::on});
  auto& [store, clients, shared, counters, handler] = rig;
  const Endpoint alice = v4("127.0.0.1", 5000);
  handler.handle(parseRequest("old=" + std::string(40, 'o')), alice);  // a block of 48 bytes
  handler.handle(parseRequest("short=s"), alice);
  handler.startBatch();
  const std::ptrdiff_t before = entryBytes(store);
  store.setBound(store.heldBytes());  // inline records, and values that fit the room they have
  const struct {
    std::string request;
    bool taken;
  } batch[] = {
      {"old=" + std::string(10, 'n'), true},
      {"short=", true},
      {"new=1", true},
      {"big=" + std::string(60, 'b'), false},
      {"old=" + std::string(50, 'x'), false},
      {"new=22", true},
      {"old=" + std::string(44, 'y'), true},
  };
  std::string expected;
  for (const auto& b : batch) {
    const ParsedRequest request = parseRequest(b.request);
    handler.handle(request, alice);
    if (b.taken) journal::appendEntry(expected, request.key, request.value);
    EXPECT_EQ(
        store.find(request.key) != nullptr && store.find(request.key)->value() == request.value,
        b.taken)
        << b.request;
  }
  EXPECT_EQ(handler.output().journal.entries(), expected);
  EXPECT_EQ(handler.output().journal.liveDelta(), entryBytes(store) - before);
  EXPECT_EQ(counters.storeFullRefusals.value(), 2u);
  EXPECT_EQ(counters.insertions.value(), 5u + 2u);
}

// With LogDetail::events the batch's lines are exactly the event lines, of every request form,
// and the counters count what was handled either way.
TEST(RequestHandler, EventsDetailKeepsOnlyTheEventLinesAndCountsEveryRequest) {
  for (const LogDetail detail : {LogDetail::all, LogDetail::events}) {
    Rig rig({.clients = 2, .detail = detail});
    auto& [store, clients, shared, counters, handler] = rig;
    const Endpoint alice = v4("127.0.0.1", 5000);
    const Endpoint bob = v4("127.0.0.1", 5001);
    const Endpoint carol = v6("::1", 5002);
    const std::pair<const Endpoint*, const char*> batch[] = {
        {&alice, "/help"}, {&alice, "version"}, {&alice, "a=version=b"}, {&bob, "k"},
        {&bob, "k=v"},     {&alice, "k"},       {&carol, "k"},  // carol makes room: bob goes
    };
    for (const auto& [from, request] : batch) handler.handle(parseRequest(request), *from);
    handler.receiveFailed("message too long");
    handler.portUnreachable(alice);
    handler.portUnreachable(bob);  // forgotten already: nothing

    const std::string a = "127.0.0.1:5000", b = "127.0.0.1:5001", c = "[::1]:5002";
    const std::string events = "New client connected: " + a + "\n" + "New client connected: " + b +
                               "\n" + "Client disconnected: " + b + " (table full)\n" +
                               "New client connected: " + c + "\n" +
                               "Failed to read from UDP connection: message too long\n" +
                               "Client disconnected: " + a + " (port unreachable)\n";
    const std::string all =
        "New client connected: " + a + "\nReceived message from " + a + ": /help\nHelp sent to " +
        a + "\nReceived message from " + a + ": version\nVersion info sent to " + a +
        "\nReceived message from " + a +
        ": a=version=b\nUser attempted to modify 'version', response sent.\n" +
        "New client connected: " + b + "\nReceived message from " + b + ": k\nResponse sent to " +
        b + ": ERROR: Query 'k' not found.\nReceived message from " + b + ": k=v\n" +
        "Received message from " + a + ": k\nResponse sent to " + a + ": k=v\n" +
        "Client disconnected: " + b + " (table full)\nNew client connected: " + c +
        "\nReceived message from " + c + ": k\nResponse sent to " + c + ": k=v\n" +
        "Failed to read from UDP connection: message too long\n" + "Client disconnected: " + a +
        " (port unreachable)\n";
    EXPECT_EQ(handler.output().lines, detail == LogDetail::events ? events : all);
    EXPECT_EQ(counters.helpRequests.value(), 1u);
    EXPECT_EQ(counters.versionRequests.value(), 1u);
    EXPECT_EQ(counters.versionRefusals.value(), 1u);
    EXPECT_EQ(counters.retrievals.value(), 3u);
    EXPECT_EQ(counters.retrievalMisses.value(), 1u);  // bob's, before his insertion
    EXPECT_EQ(counters.insertions.value(), 1u);
    EXPECT_EQ(counters.receiveFailures.value(), 1u);
    EXPECT_EQ(counters.forgottenTableFull.value(), 1u);
    EXPECT_EQ(counters.forgottenPortUnreachable.value(), 1u);
  }
}

}  // namespace
}  // namespace ledger
