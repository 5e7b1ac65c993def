// Soak: many requests of every form from 8 client sockets, each with one request in flight.
// Every reply is checked against a model of that client's own records; set notices from the
// other clients are told apart and counted. The server's resident memory is measured after a
// warm-up and at the end: with a fixed set of records and clients it must not grow per request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "load_server.h"
#include "reply_model.h"

namespace ledger::load {
namespace {

constexpr std::size_t kClients = 8;
constexpr std::size_t kKeysPerClient = 16;
constexpr std::string_view kNotice = "127.0.0.1 set value for ";

// Request `i` of client `c`: the forms in turn, on this client's own keys, so that each client's
// replies depend only on its own requests.
std::string request(std::size_t c, std::size_t i) {
  const std::string key = "c" + std::to_string(c) + "k" + std::to_string((i / 10) % kKeysPerClient);
  const std::string value = std::string(i % 40, 'v') + std::to_string(i);
  switch (i % 10) {
    case 0:
      return "/help";
    case 1:
      return "version";
    case 2:
      return key + "=version=" + value;  // refused
    case 3:
      return key + "=" + value;
    case 4:
      return key;
    case 5:
      return "c" + std::to_string(c) + "missing" + std::to_string(i);
    case 6:
      return key + "=";
    case 7:
      return "Version";
    case 8:
      return key + "=a=b" + value;
    default:
      return key + " ";  // another key: trailing space
  }
}

struct Tally {
  std::size_t sent = 0;
  std::size_t lost = 0;
  std::size_t wrong = 0;
  std::size_t notices = 0;
  std::size_t insertions = 0;
};

// Runs requests [from, to) of client `c`, each answered before the next is sent.
void exchange(Client& client, ReplyModel& model, std::size_t c, std::size_t from, std::size_t to,
              Tally& tally) {
  for (std::size_t i = from; i < to; ++i) {
    const std::string text = request(c, i);
    const std::string expected = model.reply(text);
    if (expected.rfind("INSERTED", 0) == 0) ++tally.insertions;
    client.send(text);
    ++tally.sent;
    for (;;) {
      const auto datagram = client.receive(5s);
      if (!datagram) {
        ++tally.lost;
        break;
      }
      if (datagram->rfind(kNotice, 0) == 0) {
        ++tally.notices;
        continue;
      }
      if (*datagram != expected) ++tally.wrong;
      break;
    }
  }
}

// Takes the notices still on their way once every client is done.
void drainNotices(Client& client, Tally& tally) {
  while (const auto datagram = client.receive(300ms)) {
    if (datagram->rfind(kNotice, 0) == 0) ++tally.notices;
  }
}

TEST(Soak, EveryRequestOfEightClientsIsAnsweredCorrectlyAndMemoryStaysFlat) {
  TempDir dir;
  LoadServer server(dir);
  ASSERT_TRUE(server.ready());
  const std::size_t total = runSize(16'000, 200'000);
  const std::size_t perClient = total / kClients;
  const std::size_t warmUp = perClient / 10;

  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(server.port()));
  }
  // Every client is known to the server before the first insertion, so each insertion owes a
  // notice to each of the seven others.
  for (auto& client : clients) {
    client->send("version");
    ASSERT_EQ(client->receive(), kVersionReply);
  }
  std::vector<ReplyModel> models(kClients);
  std::vector<Tally> tallies(kClients);
  const auto phase = [&](std::size_t from, std::size_t to) {
    std::atomic<std::size_t> finished = 0;
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        exchange(*clients[c], models[c], c, from, to, tallies[c]);
        ++finished;
        // Keep taking notices until all are done, so that no socket's queue overflows.
        while (finished < kClients) {
          if (const auto d = clients[c]->receive(10ms); d && d->rfind(kNotice, 0) == 0) {
            ++tallies[c].notices;
          }
        }
        drainNotices(*clients[c], tallies[c]);
      });
    }
    for (auto& t : threads) t.join();
  };

  const long startKiB = server.residentKiB();
  phase(0, warmUp);
  const long warmKiB = server.residentKiB();
  phase(warmUp, perClient);
  const long endKiB = server.residentKiB();

  Tally all;
  for (const auto& t : tallies) {
    all.sent += t.sent;
    all.lost += t.lost;
    all.wrong += t.wrong;
    all.notices += t.notices;
    all.insertions += t.insertions;
  }
  std::size_t records = 0;
  for (const auto& m : models) records += m.records();
  const std::size_t expectedNotices = all.insertions * (kClients - 1);
  const double bytesPerRequest = static_cast<double>(endKiB - warmKiB) * 1024.0 /
                                 static_cast<double>(all.sent - warmUp * kClients);
  reportFigure("soak", std::to_string(all.sent) + " requests from " + std::to_string(kClients) +
                           " sockets, " + std::to_string(all.lost) + " replies lost, " +
                           std::to_string(all.wrong) + " wrong; " + std::to_string(all.notices) +
                           " of " + std::to_string(expectedNotices) + " set notices received");
  reportFigure("soak memory", "resident " + std::to_string(startKiB) + " KiB at start, " +
                                  std::to_string(warmKiB) + " KiB after the warm-up, " +
                                  std::to_string(endKiB) + " KiB at the end, " +
                                  std::to_string(records) + " records, " +
                                  std::to_string(kClients) + " clients; growth after the warm-up " +
                                  std::to_string(bytesPerRequest) + " bytes per request" +
                                  (kAddressSanitizer ? " (AddressSanitizer build)" : ""));

  EXPECT_EQ(all.sent, perClient * kClients);
  EXPECT_EQ(all.lost, 0u);
  EXPECT_EQ(all.wrong, 0u);
  EXPECT_EQ(all.notices, expectedNotices);
  EXPECT_TRUE(server.running());
  // The records and clients were all there after the warm-up; the rest of the run may not add
  // memory. A sanitized server holds freed memory in quarantine, so its figure is not a measure.
  if (!kAddressSanitizer) {
    EXPECT_LT(endKiB - warmKiB, 1024) << "KiB grown after the warm-up";
  }
}

}  // namespace
}  // namespace ledger::load
