// The batch handler's datagrams in their sending order across every destination: each request's
// reply in turn, an insertion's acknowledgement before its set notices, the notices going to the
// clients known at that moment. A socket sees only its own datagrams, so this order shows here.
#include "request_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_endpoints.h"
#include "test_seed.h"

namespace ledger {
namespace {

using testing::v4;
using testing::v6;

using Sending = std::vector<std::pair<std::string, std::string>>;  // destination, payload

TEST(RequestHandler, BatchSendsEachReplyAndThenItsNoticesInHandlingOrder) {
  RecordStore store(16, kTestSeed);
  ClientRegistry clients(kTestSeed);
  std::mutex mutex;
  RequestHandler handler(store, clients, mutex);
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  const Endpoint carol = v6("::1", 5002);
  const std::pair<const Endpoint*, const char*> batch[] = {
      {&alice, "version"}, {&bob, "x"},   {&alice, "k=1"}, {&carol, "k"},
      {&carol, "k=2"},     {&bob, "k=3"}, {&bob, "k"},
  };
  for (const auto& [from, request] : batch) handler.handle(request, *from);

  Sending sent;
  forEachDatagram(handler.output().datagrams, clients,
                  [&](std::string_view payload, const Endpoint& to) {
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
  RecordStore store(16, kTestSeed);
  ClientRegistry clients(kTestSeed, 3);
  std::mutex mutex;
  RequestHandler handler(store, clients, mutex);
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  const Endpoint carol = v6("::1", 5002);
  const Endpoint dave = v4("127.0.0.1", 5003);
  handler.handle("version", alice);
  handler.handle("version", bob);
  handler.handle("version", carol);
  handler.startBatch();
  handler.handle("k=1", alice);
  handler.portUnreachable(bob);
  handler.handle("k", dave);  // takes bob's id
  handler.handle("k=2", carol);

  Sending sent;
  forEachDatagram(handler.output().datagrams, clients,
                  [&](std::string_view payload, const Endpoint& to) {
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

// An insertion the store's bound refuses: its reply and the retrieval row's log line, no notice,
// no journal entry; the batch's other insertions are journaled and told as ever.
TEST(RequestHandler, AStoreFullInsertionIsAnsweredAndLoggedButNeitherJournaledNorTold) {
  RecordStore store(16, kTestSeed);
  ClientRegistry clients(kTestSeed);
  std::mutex mutex;
  RequestHandler handler(store, clients, mutex);
  handler.keepJournal();
  const Endpoint alice = v4("127.0.0.1", 5000);
  const Endpoint bob = v4("127.0.0.1", 5001);
  handler.handle("version", bob);
  handler.handle("a=1", alice);
  handler.startBatch();
  store.setBound(store.heldBytes());  // room for inline records in the table it has, no more
  const std::string longValue(40, 'v');
  handler.handle("b=" + longValue, alice);
  handler.handle("a=2", alice);
  Sending sent;
  forEachDatagram(handler.output().datagrams, clients,
                  [&](std::string_view payload, const Endpoint& to) {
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
                ": ERROR: Store full, 'b' not inserted.\nReceived message from " + a + ": a=2\n");
  JournalBatch only;
  only.add(store, "a", "2");
  EXPECT_EQ(handler.output().journal.entries(), only.entries());
  EXPECT_EQ(store.find("b"), nullptr);
}

}  // namespace
}  // namespace ledger
