// The end of a batch, once it was handled under the lock of the order, in the one order that
// keeps the server's promises: its log lines are written (console, then log.txt) first, still
// under the lock, so that the log follows the order of the batches and a client holding a reply
// finds its request's lines in it; then the lock is left; then, with a journal, every frame
// appended up to the batch's end is synced (its own insertions and those its replies may show), so
// that no datagram tells of a record a crash could lose; only then are its datagrams sent. The
// order lives here alone: the worker hands in its log, lock, journal and socket as the effects, a
// unit test hands in recorders.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "serve/request_handler.h"

namespace ledger {

// What a flush does, one call per step; the worker counts what it writes and sends.
template <class Effects>
concept BatchEffects = requires(Effects& effects, std::string_view lines, std::uint64_t frame,
                                const Datagrams& datagrams) {
  // The batch's lines (whole lines), to the console and then to log.txt, under the lock.
  effects.writeLines(lines);
  // Leaves the lock of the order: the rest goes on while other workers handle their batches.
  effects.leaveOrder();
  // Makes the journal's frames up to `frame` durable; an Error is the journal's failure.
  { effects.syncJournal(frame) } -> std::same_as<Result<void>>;
  // Sends every reply and set notice of the batch (there may be none).
  effects.sendDatagrams(datagrams);
};

// Writes, syncs and sends what one batch produced, called under the lock of the order, which it
// always leaves. `frame` is the journal's last frame when the batch's handling ended (0: no
// journal, or nothing appended yet). A batch with neither lines nor datagrams (a receive
// interrupted by a signal or ended by its timeout, reports of nobody known) does nothing else;
// with "-l events" a batch may have datagrams and no line, and then writes nothing. An Error is
// the journal's failure: after a failed sync nothing of the batch is sent, and the server must
// stop.
template <BatchEffects Effects>
[[nodiscard]] Result<void> flushBatch(const BatchOutput& output, std::uint64_t frame,
                                      Effects& effects) {
  if (!output.lines.empty()) effects.writeLines(output.lines);
  effects.leaveOrder();
  if (output.lines.empty() && output.datagrams.empty()) return {};
  if (frame != 0) {
    if (auto synced = effects.syncJournal(frame); !synced) return synced;
  }
  effects.sendDatagrams(output.datagrams);
  return {};
}

}  // namespace ledger
