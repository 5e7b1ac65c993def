// Microbenchmarks of the log escaping: plain text (the common case, one append), text with a few
// control bytes, and a full datagram of control bytes (the worst case, four bytes out per byte).
#include <benchmark/benchmark.h>

#include <string>

#include "log/log_escape.h"

namespace {

void escapeInto(benchmark::State& state, const std::string& text) {
  std::string line;
  for (auto _ : state) {
    line.clear();
    ledger::appendEscaped(line, text);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EscapePlain(benchmark::State& state) {
  escapeInto(state, std::string(static_cast<std::size_t>(state.range(0)), 'k'));
}
BENCHMARK(BM_EscapePlain)->Arg(16)->Arg(64)->Arg(4096);

void BM_EscapeSomeControls(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'k');
  for (std::size_t i = 0; i < text.size(); i += 16) text[i] = '\n';
  escapeInto(state, text);
}
BENCHMARK(BM_EscapeSomeControls)->Arg(64)->Arg(4096);

void BM_EscapeAllControls(benchmark::State& state) {
  escapeInto(state, std::string(static_cast<std::size_t>(state.range(0)), '\x01'));
}
BENCHMARK(BM_EscapeAllControls)->Arg(4096);

}  // namespace
