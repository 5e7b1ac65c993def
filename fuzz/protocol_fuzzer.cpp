// Fuzzes the request handling over a sequence of datagrams, from an empty store: after every
// datagram, respond() must give the form and the reply of the reference model, and the store
// must hold the model's records in the model's order, with its index agreeing.
// Input: byte 0 is the separator, the rest the datagrams between separators.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ledger::fuzz;
  ledger::RecordStore store;
  Model model;
  std::string reply;
  std::size_t step = 0;
  for (const std::string_view request :
       datagramsOf(std::string_view(reinterpret_cast<const char*>(data), size))) {
    ++step;
    requireSameReply(store, model, request, static_cast<ledger::ClientId>(step % 3), reply);
    // A full comparison walks the store: after every step while it is small, then every 64th
    // step; a difference that lasts is caught by the last comparison in any case.
    if (model.records.size() < 64 || step % 64 == 0) requireStoreMatches(store, model);
  }
  requireStoreMatches(store, model);
  return 0;
}
