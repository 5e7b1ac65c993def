// Fuzzes the batch handler against one-at-a-time handling: datagrams from several senders (two
// of them one client written two ways, plain IPv4 and IPv4-mapped IPv6), oversized ones among
// them, reports that a sender's port is closed, and a client table small enough to be full,
// cut into batches as the request loop would take them. After every batch its log lines must be
// the bytes the sequential reference logs for those datagrams, and the batch must send the
// datagrams the reference sends, to the same destinations and in the same order across all of
// them. At the end the store must hold the reference's records. The hash seed of the store and
// the client table is taken from the input.
// Input: byte 0 is the separator and sets the table's bound (1 + its value modulo 7); the rest is
// the datagrams between separators. A datagram's first byte picks its sender (bits 0-2), marks
// it oversized (bit 3), ends the batch after it (bit 4), or makes it a report that the sender's
// port is closed (bit 5); the rest is its payload.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_endpoints.h"
#include "net/endpoint.h"
#include "net/receive_batch.h"
#include "protocol_model.h"
#include "serve/client_registry.h"
#include "serve/request_handler.h"

namespace {

using namespace ledger;
using namespace ledger::fuzz;
using ledger::testing::v4;
using ledger::testing::v6;

constexpr std::size_t kSenders = 8;
constexpr std::uint8_t kOversized = 0x08;
constexpr std::uint8_t kEndOfBatch = 0x10;
constexpr std::uint8_t kUnreachable = 0x20;

const std::array<Endpoint, kSenders>& senders() {
  static const std::array<Endpoint, kSenders> all = {
      v4("127.0.0.1", 40000), v4("127.0.0.1", 40001), v4("192.0.2.7", 40000),
      v6("::1", 40000),       v6("fe80::1", 40000),   v6("::ffff:127.0.0.1", 40000),
      v4("127.0.0.1", 40002), v6("2001:db8::5", 7),
  };
  return all;
}

// Their address and IP texts, written once for the reference.
struct SenderTexts {
  std::array<std::string, kSenders> address;
  std::array<std::string, kSenders> ip;
};

const SenderTexts& senderTexts() {
  static const SenderTexts all = [] {
    SenderTexts texts;
    for (std::size_t i = 0; i < kSenders; ++i) {
      texts.address[i] = addressText(senders()[i]);
      texts.ip[i] = ipText(senders()[i]);
    }
    return texts;
  }();
  return all;
}

// Which of the senders' addresses (as bytes) a datagram goes to.
std::size_t destinationOf(const Endpoint& to) {
  for (std::size_t i = 0; i < kSenders; ++i) {
    const Endpoint& s = senders()[i];
    if (s.length == to.length && std::memcmp(&s.storage, &to.storage, s.length) == 0) return i;
  }
  std::abort();  // the batch sent somewhere nobody sent from
}

// The datagrams in sending order, each as its destination, its length and its bytes.
using Sent = std::string;

void record(Sent& sent, std::size_t destination, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  sent += static_cast<char>(destination);
  sent.append(reinterpret_cast<const char*>(&length), sizeof length);
  sent += payload;
}

// The reference: each datagram handled alone, in order, with clients kept in a plain list of
// slots by id and a list in order of the last datagram heard, and the log lines written out as
// the protocol states them. A forgotten client's id goes to the next new client, the id freed
// last first.
class Sequential {
 public:
  explicit Sequential(std::size_t maxClients = kDefaultMaxClients) : maxClients_(maxClients) {}

  void portUnreachable(std::size_t senderIndex) {
    const std::string& text = senderTexts().address[senderIndex];
    for (std::size_t id = 0; id < clients_.size(); ++id) {
      if (clients_[id] != kFree && senderTexts().address[clients_[id]] == text) {
        forget(id, " (port unreachable)");
        return;
      }
    }
  }

  void receiveFailed() { log_ += "Failed to read from UDP connection: message too long\n"; }

  void handle(std::string_view request, std::size_t senderIndex) {
    const std::size_t sender = registerSender(senderIndex);
    const std::string& text = senderTexts().address[clients_[sender]];
    log_ += "Received message from ";
    log_ += text;
    log_ += ": ";
    appendEscaped(request);
    log_ += '\n';
    const std::string reply = model_.respond(request, static_cast<ClientId>(sender));
    record(sent_, senderIndex, reply);
    switch (expectedForm(request)) {
      case RequestForm::help:
        log_ += "Help sent to " + text + "\n";
        break;
      case RequestForm::version:
        log_ += "Version info sent to " + text + "\n";
        break;
      case RequestForm::versionRefused:
        log_ += "User attempted to modify 'version', response sent.\n";
        break;
      case RequestForm::retrieval:
        log_ += "Response sent to " + text + ": ";
        appendEscaped(reply);
        log_ += '\n';
        break;
      case RequestForm::insertion: {
        const std::string notice = senderTexts().ip[clients_[sender]] + " set value for " +
                                   std::string(request.substr(0, request.find('=')));
        for (std::size_t id = 0; id < clients_.size(); ++id) {
          if (id != sender && clients_[id] != kFree) record(sent_, clients_[id], notice);
        }
        break;
      }
    }
  }

  // Requires that the batch logged and sent what the datagrams since the last call did here.
  void requireSame(std::string_view lines, const Sent& sent) {
    require(lines == log_);
    require(sent == sent_);
    log_.clear();
    sent_.clear();
  }

  const Model& model() const { return model_; }

  void reset(std::size_t maxClients) {
    maxClients_ = maxClients;
    model_.records.clear();
    clients_.clear();
    recency_.clear();
    freeIds_.clear();
    log_.clear();
    sent_.clear();
  }

 private:
  void appendEscaped(std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", byte);
        log_ += code;
      } else {
        log_ += c;
      }
    }
  }

  static constexpr std::size_t kFree = kSenders;

  // The client's id: its slot in the list of the senders first seen with each address text.
  std::size_t registerSender(std::size_t senderIndex) {
    const std::string& text = senderTexts().address[senderIndex];
    for (std::size_t id = 0; id < clients_.size(); ++id) {
      if (clients_[id] != kFree && senderTexts().address[clients_[id]] == text) {
        heardFrom(id);
        return id;
      }
    }
    if (recency_.size() == maxClients_) forget(recency_.front(), " (table full)");
    std::size_t id = clients_.size();
    if (freeIds_.empty()) {
      clients_.push_back(senderIndex);
    } else {
      id = freeIds_.back();
      freeIds_.pop_back();
      clients_[id] = senderIndex;
    }
    recency_.push_back(id);
    log_ += "New client connected: " + text + "\n";
    return id;
  }

  void heardFrom(std::size_t id) {
    recency_.erase(std::find(recency_.begin(), recency_.end(), id));
    recency_.push_back(id);
  }

  void forget(std::size_t id, const char* reason) {
    log_ += "Client disconnected: " + senderTexts().address[clients_[id]] + reason + "\n";
    clients_[id] = kFree;
    recency_.erase(std::find(recency_.begin(), recency_.end(), id));
    freeIds_.push_back(id);
  }

  Model model_;
  std::size_t maxClients_;
  std::vector<std::size_t> clients_;  // by id: the sender it was first seen as, or kFree
  std::vector<std::size_t> recency_;  // ids, the one heard from longest ago first
  std::vector<std::size_t> freeIds_;
  std::string log_;
  Sent sent_;
};

struct Datagram {
  std::size_t sender;
  bool oversized;
  bool endsBatch;
  bool unreachable;
  std::string_view payload;
};

std::vector<Datagram> batchDatagramsOf(std::string_view input) {
  std::vector<Datagram> datagrams;
  if (input.empty()) return datagrams;
  const char separator = input.front();
  input.remove_prefix(1);
  for (;;) {
    const auto end = input.find(separator);
    std::string_view chunk = input.substr(0, end);
    if (!chunk.empty()) {
      const auto control = static_cast<std::uint8_t>(chunk.front());
      chunk.remove_prefix(1);
      datagrams.push_back({control % kSenders,
                           (control & kOversized) != 0 || chunk.size() > kMaxDatagram,
                           (control & kEndOfBatch) != 0, (control & kUnreachable) != 0, chunk});
    }
    if (end == std::string_view::npos) return datagrams;
    input.remove_prefix(end + 1);
  }
}

// Compares one batch's output with what the reference did for the same datagrams.
void requireSameBatch(const RequestHandler& handler, Sequential& reference, Sent& sent) {
  sent.clear();
  forEachDatagram(handler.output().datagrams,
                  [&](std::string_view payload, const Endpoint& to, ClientId) {
                    record(sent, destinationOf(to), payload);
                  });
  reference.requireSame(handler.output().lines, sent);
}

// What one input works on. Kept from one input to the next with the store, the clients and the
// reference emptied, as the server keeps its handler: the buffers keep their capacity, so that an
// input costs the sanitizers no fresh memory for them.
struct State {
  RecordStore store{16, HashSeed{}};
  ClientRegistry clients{HashSeed{}};
  SharedHandling shared;
  WorkerCounters counters;
  RequestHandler handler{store, clients, shared, counters, Journaling::off, LogDetail::all};
  Sequential reference;
  Sent sent;

  void reset(HashSeed seed, std::size_t maxClients) {
    store = RecordStore(16, seed, kFuzzProbeBound);
    clients = ClientRegistry(seed, maxClients);
    reference.reset(maxClients);
    handler.startBatch();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State state;
  state.reset(seedOf(std::string_view(reinterpret_cast<const char*>(data), size)),
              size == 0 ? kDefaultMaxClients : 1 + data[0] % 7);
  RequestHandler& handler = state.handler;
  std::size_t inBatch = 0;
  for (const Datagram& d :
       batchDatagramsOf(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (d.unreachable) {
      handler.portUnreachable(senders()[d.sender]);
      state.reference.portUnreachable(d.sender);
    } else if (d.oversized) {
      handler.receiveFailed("message too long");
      state.reference.receiveFailed();
    } else {
      handler.handle(parseRequest(d.payload), senders()[d.sender]);
      state.reference.handle(d.payload, d.sender);
    }
    if (d.endsBatch || ++inBatch == ReceiveBatch::kCapacity) {
      requireSameBatch(handler, state.reference, state.sent);
      handler.startBatch();
      inBatch = 0;
    }
  }
  requireSameBatch(handler, state.reference, state.sent);
  requireStoreMatches(state.store, state.reference.model());
  return 0;
}
