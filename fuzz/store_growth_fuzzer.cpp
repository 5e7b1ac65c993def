// Fuzzes the request handling across the rebuilds of the store's table: each input starts from a
// small store two records short of its first rebuild (keys "0", "1", ...), so that a few
// insertions cross it and further ones the next, and with a tiny probe bound, so that long probes
// rebuild it under fresh seeds too. Checks as in protocol_fuzzer; at most 64 datagrams per input.
// The hash seed is taken from the input.
// Input: byte 0 is the separator, the rest the datagrams between separators.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handler_check.h"

namespace {

using namespace ledger::fuzz;

constexpr std::size_t kCapacity = 16;
constexpr std::size_t kMaxSteps = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ledger::RecordStore store(kCapacity, seedOf(input), kFuzzProbeBound);
  Model model;
  for (std::size_t i = 0; i + 2 < store.roomBeforeGrowth(); ++i) {
    const std::string key = std::to_string(i);
    ledger::add_or_update(store, key, "v", 0);
    model.records.push_back({key, "v", 0});
  }
  requireSameHandling(store, model, input, kMaxSteps);
  return 0;
}
