// The two sizes the request loop is built around: the longest datagram a request may be and the
// most datagrams one receive takes. The receive (net/receive_batch.h) is sized by them and the
// journal's limits (journal/journal_format.h) are checked against them at compile time. They live
// in base/ because the journal may not include net/: here both rooms take them from one place.
#pragma once

#include <cstddef>

namespace ledger {

// A longer datagram is not handled at all.
inline constexpr std::size_t kMaxDatagram = 4096;

// The datagrams of one receive are one batch: handled, journaled and sent together.
inline constexpr std::size_t kMaxBatchDatagrams = 64;

}  // namespace ledger
