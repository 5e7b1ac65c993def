// Opening files by name so that a name planted by another user cannot turn a write elsewhere: a
// symbolic link is followed only where the link cannot have been planted, a FIFO cannot block the
// open, and a device is refused. Every file the server and the journal tool open by name goes
// through here (log.txt and its generations, the journal and its snapshot, the metrics file, the
// tool's input and salvage output); file_writing.h writes what these open.
//
// The symbolic link rule, the kernel's protected_symlinks made stricter in one way: a link is
// followed unless the directory it is in is writable by others (S_IWOTH, sticky or not) and the
// link is owned neither by this process's effective user nor by that directory's owner. A link
// in a private directory (the operator's own symlinked path) is always followed. Each link on the
// way to the file (a link to a link) is held to the rule in its own directory, up to 40 links;
// the directories leading to a name are the kernel's to follow, as for any path.
//
// An Error's text is the reason alone, for the caller to word with the path as it always has
// ("open PATH: <reason>", "Failed to open journal PATH: <reason>"): the system's text for the
// errno, or kNotRegular or kPlantedLink; its errnum is the errno (EINVAL, EACCES for those two).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ledger {

inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kPlantedLink =
    "a symbolic link of another user in a directory others may write, not followed";

// What, besides a regular file, a name may turn out to be.
enum class Accept {
  regularFile,
  // Also the null device: an operator who wants no copy of the log on disk links log.txt there.
  regularFileOrNullDevice,
};

// Opens the regular file `path` for reading: O_RDONLY, O_CLOEXEC and `extraFlags` (O_NOATIME).
[[nodiscard]] Result<UniqueFd> openForReading(const std::string& path, int extraFlags = 0);

// Opens `path` with `flags` (O_WRONLY or O_RDWR, and any of O_CREAT, O_EXCL, O_APPEND, O_TRUNC;
// O_CLOEXEC is added), creating it with `mode` (under the umask) when O_CREAT is given. O_TRUNC
// cuts the file only once it is known to be one that `accept` takes. The descriptor blocks as
// usual.
[[nodiscard]] Result<UniqueFd> openForWriting(const std::string& path, int flags, mode_t mode,
                                              Accept accept = Accept::regularFile);

// What createExclusive does with a name that is already there.
enum class Existing {
  // Removed first (the name, never what a link there points to): a temporary file left by a
  // crash, or anything planted under a name only this program writes.
  replace,
  // EEXIST: the name may be a file someone keeps (the journal tool's OUT may be the journal).
  refuse,
};

// Creates `path` new, never through a link (O_CREAT | O_EXCL | O_NOFOLLOW, with `flags`:
// O_WRONLY or O_RDWR, O_APPEND), with `mode` under the umask. With Existing::replace a name
// that is there is unlinked first; one planted again between the unlink and the creation is
// EEXIST, never followed.
[[nodiscard]] Result<UniqueFd> createExclusive(const std::string& path, int flags, mode_t mode,
                                               Existing existing);

}  // namespace ledger
