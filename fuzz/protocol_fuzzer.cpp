// Fuzzes the request handling over a sequence of datagrams, from an empty store with room for a
// few records, so that its table is rebuilt several times in an input: after every datagram,
// respond() must give the form and the reply of the reference model, and the store must hold the
// model's records in the model's order, each found in its place. At most 64 datagrams per input.
// Input: byte 0 is the separator, the rest the datagrams between separators.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ledger::RecordStore store(4);
  ledger::fuzz::Model model;
  ledger::fuzz::requireSameHandling(
      store, model, std::string_view(reinterpret_cast<const char*>(data), size), 64);
  return 0;
}
