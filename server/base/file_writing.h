// Writing files whole and durably: every byte of a write, the data's sync, room reserved ahead,
// the directory a path is in and its sync, a temporary file renamed over its name, and the whole
// of that in one call. Used by the journal file, its compaction, the journal tool and the metrics
// file. The log sink keeps its own gathered write (log/log_sink.cpp says why).
// Each Error's text is the one its caller has always passed on to a log line or stderr: the call,
// its subject where one is named below, and the reason; its errnum is the call's errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ledger {

// Every byte, going on after a partial write or an interrupted one; a write that takes nothing
// fails as EIO. "write: <reason>".
[[nodiscard]] Result<void> writeAll(int fd, std::string_view bytes);

// fdatasync: the bytes written so far survive a crash of the machine. "fdatasync: <reason>".
[[nodiscard]] Result<void> syncData(int fd);

// Allocates `length` bytes from `from` without changing the file's size (FALLOC_FL_KEEP_SIZE),
// so that later writes there cannot fail for want of room. "fallocate: <reason>".
[[nodiscard]] Result<void> reserveRoom(int fd, std::size_t from, std::size_t length);

// The errno of a disk (or quota) that has no room left.
bool outOfRoom(int errnum);

// The directory `path` is in: "." for a bare name, "/" for a name in the root.
std::string directoryOf(const std::string& path);

// A new name in a directory is durable only once the directory itself is synced.
// "open DIR: <reason>" or "fsync DIR: <reason>".
[[nodiscard]] Result<void> syncDirectoryOf(const std::string& path);

// Renames `tmpPath` over `path`, so that a reader finds the old file or the new one, never a part
// of either. Not yet durable: the directory's sync makes it so. "rename TMP: <reason>"; then
// nothing changed.
[[nodiscard]] Result<void> renameOver(const std::string& tmpPath, const std::string& path);

// Puts `bytes` in place under `path` through `tmpPath` (in the same directory): created new
// (file_opening.h's createExclusive: whatever is at `tmpPath`, a crash's leftover or a planted
// link or FIFO, is unlinked first and never written through) with `mode` (set whatever the
// umask), written whole, closed, renamed over `path`.
// Any failure removes `tmpPath` and leaves `path` as it was; the Error names the step and
// `tmpPath`: "open TMP: ...", "fchmod TMP: ...", "write TMP: ..." or "rename TMP: ...". Neither the
// data nor the directory is synced: for a file that a crash may take back to an older version.
[[nodiscard]] Result<void> installFile(const std::string& tmpPath, const std::string& path,
                                       std::string_view bytes, mode_t mode);

}  // namespace ledger
