// History through readline's history library, which creates its files with mode 0600.
#include "history_file.h"

#include <readline/history.h>

#include <cerrno>
#include <ctime>

#include "error.h"
#include "history_policy.h"
#include "report.h"

namespace {

// history_get takes an absolute position offset by history_base, so the newest entry sits at
// history_base + history_length - 1; nullopt on an empty list lets worthRemembering judge the
// first line with nothing before it.
std::optional<std::string_view> lastRemembered() {
  if (history_length <= 0) return std::nullopt;
  const HIST_ENTRY* last = history_get(history_base + history_length - 1);
  if (last == nullptr || last->line == nullptr) return std::nullopt;
  return std::string_view(last->line);
}

}  // namespace

void HistoryFile::load() {
  // The cap is set before the path check, so the in-memory list is limited even when there is no
  // file; ENOENT on reading is only a first run with no file yet.
  stifle_history(kHistoryLines);
  if (!path_) return;
  if (const int err = read_history(path_->c_str()); err != 0 && err != ENOENT) {
    fail("reading", "read", err);
  }
}

void HistoryFile::remember(std::string_view line) {
  if (!worthRemembering(line, lastRemembered())) return;
  const std::string entry(line);
  add_history(entry.c_str());
  if (!path_) return;
  // Appends just the new line, writes the whole list when the file is missing, then cuts the file
  // to kHistoryLines so it never outgrows the in-memory list.
  int err = append_history(1, path_->c_str());
  if (err == ENOENT) err = write_history(path_->c_str());  // creates it, mode 0600
  if (err == 0) err = history_truncate_file(path_->c_str(), kHistoryLines);
  if (err != 0) fail("writing", "write", err);
}

void HistoryFile::fail(std::string_view action, std::string_view call, int errnum) {
  // Only the first failure is reported, so a broken file does not repeat the same error on every
  // line; path_ is always set here because both callers return early without one.
  if (reported_) return;
  reported_ = true;
  report_(timeStamped(std::time(nullptr), "Error " + std::string(action) + " history file:" +
                                              sysError(call, *path_, errnum).text));
}
