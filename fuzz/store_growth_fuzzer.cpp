// Fuzzes the request handling across the growth of the store's index: each input starts from a
// store two records short of the size at which the index is rebuilt (keys "0", "1", ...), so a
// few insertions cross it. Checks as in protocol_fuzzer; at most 32 datagrams per input, since
// every step on the large store costs a walk of the reference model.
// Input: byte 0 is the separator, the rest the datagrams between separators.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol_model.h"

namespace {

using namespace ledger::fuzz;

// The index starts at twice the reserved records and is rebuilt when three quarters full.
constexpr std::size_t kRecordsBeforeGrowth = 2 * ledger::RecordStore::kReservedRecords * 3 / 4;
constexpr std::size_t kMaxSteps = 32;

struct State {
  ledger::RecordStore store;
  Model model;
};

// Built once and copied for each input: building it costs several times more than a copy.
const State& preloaded() {
  static const State state = [] {
    State s;
    s.model.records.reserve(kRecordsBeforeGrowth);
    for (std::size_t i = 0; i + 2 < kRecordsBeforeGrowth; ++i) {
      const std::string key = std::to_string(i);
      ledger::add_or_update(s.store, key, "v", 0);
      s.model.records.push_back({key, "v", 0});
    }
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State state = preloaded();
  std::string reply;
  std::size_t step = 0;
  for (const std::string_view request :
       datagramsOf(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (++step > kMaxSteps) break;
    requireSameReply(state.store, state.model, request, static_cast<ledger::ClientId>(step % 3),
                     reply);
  }
  requireStoreMatches(state.store, state.model);
  return 0;
}
