// Fuzzes the request handling over a sequence of datagrams, from an empty store with room for a
// few records, so that its table is rebuilt several times in an input: every datagram must parse
// as the protocol's rules read, the request handler must give the reference model's reply, and
// the store must hold the model's records in the model's order, each found in its place. At most 64
// datagrams per input; the hash seed is taken from the input, and a tiny probe bound makes long
// probes reseed. Input: byte 0 is the separator, the rest the datagrams between separators.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handler_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ledger::RecordStore store(4, ledger::fuzz::seedOf(input), ledger::fuzz::kFuzzProbeBound);
  ledger::fuzz::Model model;
  ledger::fuzz::requireSameHandling(store, model, input, 64);
  return 0;
}
