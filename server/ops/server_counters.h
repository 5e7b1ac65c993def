// The server's counters: each worker has its own set (WorkerCounters), bumped by that worker
// alone as things happen, with no lock, no read-modify-write instruction and no system call; the
// heartbeat sums them once a second (Counters) for the metrics file and the status line. Values
// the server can look up when it writes them (records, clients, the journal's size, the kernel's
// drops) are no counters here.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace ledger {

// Every counter, one line each: X(field, metric name without the prefix, labels, help). A new
// counter is one more line here, and it is in the struct, the metrics file and its unit test.
// Lines of one metric name stay together; the help of its first line is the one written.
#define LEDGER_COUNTERS(X)                                                                       \
  X(helpRequests, "requests_total", "form=\"help\"", "Requests answered, by form.")              \
  X(versionRequests, "requests_total", "form=\"version\"", "")                                   \
  X(versionRefusals, "requests_total", "form=\"version_refused\"", "")                           \
  X(retrievals, "requests_total", "form=\"retrieval\"", "")                                      \
  X(insertions, "requests_total", "form=\"insertion\"", "")                                      \
  X(retrievalMisses, "retrieval_misses_total", "",                                               \
    "Retrievals that found no record (the hits are the retrievals less these).")                 \
  X(forgottenPortUnreachable, "clients_forgotten_total", "reason=\"port_unreachable\"",          \
    "Clients forgotten, by reason.")                                                             \
  X(forgottenTableFull, "clients_forgotten_total", "reason=\"table_full\"", "")                  \
  X(datagramsReceived, "datagrams_received_total", "", "Datagrams received, too long included.") \
  X(bytesReceived, "received_bytes_total", "", "Payload bytes of the datagrams received.")       \
  X(receiveFailures, "receive_failures_total", "",                                               \
    "Failed receives, too long datagrams included (each logged as such).")                       \
  X(datagramsSent, "datagrams_sent_total", "", "Datagrams sent: replies and set notices.")       \
  X(bytesSent, "sent_bytes_total", "", "Payload bytes of the datagrams sent.")                   \
  X(noticesSent, "notices_sent_total", "", "Set notices sent.")                                  \
  X(logBytes, "log_bytes_total", "",                                                             \
    "Bytes of log lines written to log.txt (the console gets the same).")                        \
  X(journalSyncs, "journal_syncs_total", "",                                                     \
    "Batches of insertions written and synced to the journal.")                                  \
  X(ignoredOutsideNetworks, "ignored_datagrams_total", "reason=\"outside_networks\"",            \
    "Datagrams ignored unanswered, by reason.")                                                  \
  X(ignoredOwnAddress, "ignored_datagrams_total", "reason=\"own_address\"", "")                  \
  X(ignoredReplies, "ignored_datagrams_total", "reason=\"reply\"", "")                           \
  X(storeFullRefusals, "refusals_total", "reason=\"store_full\"",                                \
    "Insertions refused unstored (each still answered), by reason.")                             \
  X(journalFullRefusals, "refusals_total", "reason=\"journal_full\"", "")

// Every counter's value at one reading: plain numbers, summed over the workers.
struct Counters {
#define LEDGER_COUNTER_FIELD(field, name, labels, help) std::uint64_t field = 0;
  LEDGER_COUNTERS(LEDGER_COUNTER_FIELD)
#undef LEDGER_COUNTER_FIELD

  // Every request answered, refused insertions included: each got its one reply.
  std::uint64_t requests() const {
    return helpRequests + versionRequests + versionRefusals + retrievals + insertions +
           storeFullRefusals + journalFullRefusals;
  }
};

// One counter of one worker. Only its worker writes it, so a bump is a plain load and store
// (relaxed: nothing else is ordered by it); any thread may read it, seeing a value it had.
class CounterCell {
 public:
  CounterCell& operator++() { return *this += 1; }
  CounterCell& operator+=(std::uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return *this;
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Invariants: written by its one worker only, read by any thread; a cache line of its own, so
// that the workers' bumps never share one.
struct alignas(64) WorkerCounters {
#define LEDGER_COUNTER_CELL(field, name, labels, help) CounterCell field;
  LEDGER_COUNTERS(LEDGER_COUNTER_CELL)
#undef LEDGER_COUNTER_CELL

  Counters read() const {
    Counters values;
#define LEDGER_COUNTER_READ(field, name, labels, help) values.field = field.value();
    LEDGER_COUNTERS(LEDGER_COUNTER_READ)
#undef LEDGER_COUNTER_READ
    return values;
  }
};

// The sum of every worker's counters.
inline Counters sumOf(std::span<const WorkerCounters> workers) {
  Counters total;
  for (const WorkerCounters& worker : workers) {
#define LEDGER_COUNTER_ADD(field, name, labels, help) total.field += worker.field.value();
    LEDGER_COUNTERS(LEDGER_COUNTER_ADD)
#undef LEDGER_COUNTER_ADD
  }
  return total;
}

}  // namespace ledger
