// Opening the client's files by name (client_log.log, the history file) so that a name planted
// by another user cannot turn a write elsewhere. The client's own small equivalent of the
// server's: the two programs share no source.
//
// The rule, the kernel's protected_symlinks made stricter in one way: a symbolic link is followed
// unless the directory it is in is writable by others (S_IWOTH, sticky or not) and the link is
// owned neither by this process's effective user nor by that directory's owner. Each link on the
// way (a link to a link) is held to it in its own directory, up to 40 links. A FIFO cannot block
// an open (O_NONBLOCK), and anything but a regular file (or the null device) is refused.
//
// An Error's text is the reason alone, for the caller to word with the path: the system's text
// for the errno, kNotRegular or kPlantedLink (errnum EINVAL, EACCES).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kPlantedLink =
    "a symbolic link of another user in a directory others may write, not followed";

// Whether the link at `path` may be followed under the rule above: nothing, or the refusal.
[[nodiscard]] Result<void> mayFollowLink(const std::string& path);

// Opens `path` with `flags` (O_WRONLY or O_RDWR, any of O_CREAT, O_APPEND, O_TRUNC; O_CLOEXEC is
// added), created with `mode` under the umask. A regular file or the null device; O_TRUNC cuts
// only a regular file. The descriptor blocks as usual.
[[nodiscard]] Result<UniqueFd> openForWriting(const std::string& path, int flags, mode_t mode);

// Creates `path` new, never through a link (O_CREAT | O_EXCL | O_NOFOLLOW with `flags`), with
// `mode` under the umask; whatever is there (a crash's leftover, a planted link) is unlinked
// first.
[[nodiscard]] Result<UniqueFd> createExclusive(const std::string& path, int flags, mode_t mode);
