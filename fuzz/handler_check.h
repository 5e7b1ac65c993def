// The real request handling held to the reference model one datagram at a time: each datagram
// parsed and required to read as the protocol's rules are written, handled by the real request
// handler as a batch of its own, and its reply required to be the model's; the store compared
// with the model's records as it grows. Header-only; the protocol and store growth fuzzers.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "net/endpoint.h"
#include "protocol/protocol.h"
#include "protocol_model.h"
#include "serve/client_registry.h"
#include "serve/request_handler.h"
#include "store/record_store.h"

namespace ledger::fuzz {

// The form first, then key and value as the rules give them: an insertion split at its first
// "=", a retrieval's key its whole text, nothing for the other forms; all views of the datagram.
inline void requireParsedAsWritten(std::string_view datagram, const ParsedRequest& request) {
  require(request.text.data() == datagram.data() && request.text.size() == datagram.size());
  require(request.form == expectedForm(datagram));
  if (request.form == RequestForm::insertion) {
    const std::size_t equals = datagram.find('=');
    require(request.key.data() == datagram.data() && request.key.size() == equals);
    require(request.value.data() == datagram.data() + equals + 1);
    require(request.value.size() == datagram.size() - equals - 1);
  } else if (request.form == RequestForm::retrieval) {
    require(request.key.data() == datagram.data() && request.key.size() == datagram.size());
    require(request.value.empty());
  } else {
    require(request.key.empty() && request.value.empty());
  }
}

// The request handler over `store`, with three clients known before the first datagram so that
// the store's writers are the client ids 0, 1 and 2, as in the model.
class HandlerCheck {
 public:
  static constexpr ClientId kClients = 3;

  explicit HandlerCheck(RecordStore& store)
      : handler_(store, clients_, shared_, counters_, Journaling::off, LogDetail::all) {
    for (std::uint16_t id = 0; id < kClients; ++id) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(40000 + id));
      senders_[id] = Endpoint::of(address);
      handle(kVersionRequest, id);
    }
  }

  // Handles `datagram` from client `sender` as a batch of its own and gives its reply, the
  // first datagram the batch queued (set notices follow it): valid until the next call.
  std::string_view handle(std::string_view datagram, ClientId sender) {
    handler_.startBatch();
    const ParsedRequest request = parseRequest(datagram);
    requireParsedAsWritten(datagram, request);
    handler_.handle(request, senders_[sender]);
    require(!handler_.output().datagrams.empty());
    std::string_view reply;
    bool first = true;
    handler_.output().datagrams.forEach([&](std::string_view text, const Recipients&) {
      if (first) reply = text;
      first = false;
    });
    return reply;
  }

 private:
  std::array<Endpoint, kClients> senders_{};
  ClientRegistry clients_{HashSeed{}};
  SharedHandling shared_;
  WorkerCounters counters_;
  RequestHandler handler_;
};

// Handles the first `maxSteps` datagrams of a fuzz input on both sides, comparing every reply,
// and the whole store after each rebuild of its table, every 16th datagram and at the end (a
// difference that lasts is caught there). The cap bounds the model's walks, which grow with the
// square of the records.
inline void requireSameHandling(RecordStore& store, Model& model, std::string_view input,
                                std::size_t maxSteps) {
  HandlerCheck handler(store);
  std::string expected;
  std::size_t step = 0;
  for (const std::string_view request : datagramsOf(input)) {
    if (++step > maxSteps) break;
    const std::size_t room = store.roomBeforeGrowth();
    const auto sender = static_cast<ClientId>(step % HandlerCheck::kClients);
    const std::string_view reply = handler.handle(request, sender);
    model.respond(request, sender, expected);
    require(reply == expected);
    if (store.roomBeforeGrowth() != room || step % 16 == 0) requireStoreMatches(store, model);
  }
  requireStoreMatches(store, model);
}

}  // namespace ledger::fuzz
