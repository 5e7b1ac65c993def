// The end of a batch, in the one order that keeps the server's promises: its log lines are
// written (console, then log.txt) first, so that a client holding a reply finds its request's
// lines in the log; then, with a journal, the batch's insertions are committed and synced, so
// that no acknowledgement is of a record a crash could lose; only then are its datagrams sent;
// last the journal's upkeep (a compaction when due), off the replies' path. The order lives here
// alone: the request loop hands in its log, journal and socket as the effects, a unit test hands
// in recorders.
#pragma once

#include <concepts>
#include <string_view>

#include "base/error.h"
#include "journal/journal_batch.h"
#include "serve/request_handler.h"

namespace ledger {

// What a flush does, one call per step; the request loop counts what it writes and sends.
template <class Effects>
concept BatchEffects = requires(Effects& effects, std::string_view lines,
                                const JournalBatch& entries, const Datagrams& datagrams) {
  // The batch's lines (whole lines), to the console and then to log.txt.
  effects.writeLines(lines);
  // Writes the entries as one frame and syncs it; an Error is the journal's failure.
  { effects.commitJournal(entries) } -> std::same_as<Result<void>>;
  // Sends every reply and set notice of the batch (there may be none).
  effects.sendDatagrams(datagrams);
  // The journal's work after a batch is sent; an Error is the journal's failure.
  { effects.maintainJournal() } -> std::same_as<Result<void>>;
};

// Writes, commits and sends what one batch produced, then lets the journal (with `journaled`)
// do its upkeep. A batch with neither lines nor datagrams (a receive interrupted by a signal or
// ended by its timeout, reports of nobody known) does nothing at all; with "-l events" a batch
// may have datagrams and no line, and then writes nothing. Without entries nothing is committed.
// An Error is the journal's failure: after a failed commit nothing of the batch is sent and
// nothing more is done, and the server must stop.
template <BatchEffects Effects>
[[nodiscard]] Result<void> flushBatch(const BatchOutput& output, bool journaled, Effects& effects) {
  if (output.lines.empty() && output.datagrams.empty()) return {};
  if (!output.lines.empty()) effects.writeLines(output.lines);
  if (journaled && !output.journal.empty()) {
    if (auto committed = effects.commitJournal(output.journal); !committed) return committed;
  }
  effects.sendDatagrams(output.datagrams);
  if (journaled) return effects.maintainJournal();
  return {};
}

}  // namespace ledger
