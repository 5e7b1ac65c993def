// The server's counters: plain fields owned by the request loop and bumped by the loop and the
// request handler as things happen, on the loop's one thread (no atomic, no system call). Read
// once a second for the metrics file and the status line. Values the server can look up when it
// writes them (records, clients, the journal's size, the kernel's drops) are no counters here.
#pragma once

#include <cstdint>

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

}  // namespace ledger
