// Microbenchmarks of the record store: retrieval and overwrite at 10, 10,000 and 1,000,000
// records (keys key0.., 16-byte values), and the resident memory a record costs. Keys are
// visited in a random order over up to 2^20 of them, so that a large store misses the caches and
// the TLB as it does under load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "serve/retrieval.h"
#include "store/record_store.h"

namespace {

// A fixed seed, so that runs place the keys alike; the server draws a secret one.
constexpr ledger::HashSeed kBenchSeed{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};

std::string keyOf(std::size_t i) { return "key" + std::to_string(i); }

std::string valueOf(std::size_t i) {
  std::string digits = std::to_string(i);
  return std::string(16 - digits.size(), '0') + digits;
}

// A store of `records` records and a random order of its keys to visit.
struct Filled {
  explicit Filled(std::size_t records) {
    for (std::size_t i = 0; i < records; ++i) {
      ledger::add_or_update(store, keyOf(i), valueOf(i), 0);
    }
    std::mt19937_64 rng(42);
    const std::size_t visits = std::min<std::size_t>(std::max<std::size_t>(records, 4096), 1 << 20);
    for (std::size_t i = 0; i < visits; ++i) keys.push_back(keyOf(rng() % records));
  }
  ledger::RecordStore store{kBenchSeed};
  std::vector<std::string> keys;
};

void BM_Retrieve(benchmark::State& state) {
  const Filled filled(static_cast<std::size_t>(state.range(0)));
  std::string reply;
  std::size_t next = 0;
  for (auto _ : state) {
    reply.clear();
    ledger::retrieve_message(filled.store, filled.keys[next++ % filled.keys.size()], reply);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_Retrieve)->Arg(10)->Arg(10'000)->Arg(1'000'000);

// Retrievals as a batched request loop can make them: the slots of a batch's 16 keys are
// prefetched first, then the 16 retrievals run, so their cache misses overlap. Time per retrieval.
void BM_RetrievePrefetchedBatch(benchmark::State& state) {
  constexpr std::size_t kBatch = 16;
  const Filled filled(static_cast<std::size_t>(state.range(0)));
  std::string reply;
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      filled.store.prefetch(filled.keys[(next + i) % filled.keys.size()]);
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      reply.clear();
      ledger::retrieve_message(filled.store, filled.keys[next++ % filled.keys.size()], reply);
      benchmark::DoNotOptimize(reply.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RetrievePrefetchedBatch)->Arg(10)->Arg(1'000'000);

void BM_RetrieveMissing(benchmark::State& state) {
  const Filled filled(static_cast<std::size_t>(state.range(0)));
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    ledger::retrieve_message(filled.store, "absent", reply);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_RetrieveMissing)->Arg(10)->Arg(1'000'000);

// Overwrites of existing keys with a value of the same size: the steady state of a loaded store.
void BM_Overwrite(benchmark::State& state) {
  Filled filled(static_cast<std::size_t>(state.range(0)));
  const std::string value(16, 'v');
  std::size_t next = 0;
  for (auto _ : state) {
    ledger::add_or_update(filled.store, filled.keys[next++ % filled.keys.size()], value, 1);
  }
}
BENCHMARK(BM_Overwrite)->Arg(10)->Arg(10'000)->Arg(1'000'000);

// Appends of new keys, the growth of the vector and the index included.
void BM_InsertNew(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const std::string value(16, 'v');
  for (auto _ : state) {
    ledger::RecordStore store{kBenchSeed};
    for (std::size_t i = 0; i < records; ++i) ledger::add_or_update(store, keyOf(i), value, 0);
    benchmark::DoNotOptimize(store.find("key0"));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
}
BENCHMARK(BM_InsertNew)->Arg(10)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// This process's resident bytes, from /proc/self/statm (its second field, in pages).
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Resident memory growth over the insertions of key0.. with 16-byte values, per record, as
// bench/run measures it on the server; the keys are made one at a time, so only the store grows.
void BM_ResidentBytesPerRecord(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  double perRecord = 0;
  for (auto _ : state) {
    const double before = residentBytes();
    ledger::RecordStore store{kBenchSeed};
    for (std::size_t i = 0; i < records; ++i) {
      ledger::add_or_update(store, keyOf(i), valueOf(i), 0);
    }
    perRecord = (residentBytes() - before) / static_cast<double>(records);
    benchmark::DoNotOptimize(store.find("key0"));
  }
  state.counters["resident_bytes_per_record"] = perRecord;
}
BENCHMARK(BM_ResidentBytesPerRecord)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
