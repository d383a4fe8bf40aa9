#pragma once
// Files that the root daemon keeps in world-writable folders such as /tmp. Such
// a path is never followed through a link and only trusted when it is a regular
// file owned by the daemon's own user (root in production); anything else at
// the path is removed, never its target.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace velmora {

enum class RootFileState {
  missing,  // nothing at the path (or it was removed as untrusted)
  trusted,  // a regular file owned by us
};

// Examines `path` with lstat. Anything that is not a regular file owned by the
// effective user, or (with `refuseGroupWritable`) that group or others may
// write, is unlinked and reported as missing.
RootFileState examineRootFile(const std::string& path, bool refuseGroupWritable = false);

// Reads a trusted file (see examineRootFile) of at most `maxBytes`; none when it
// is missing, untrusted (then removed), unreadable or larger.
std::optional<std::string> readRootFile(const std::string& path, size_t maxBytes,
                                        bool refuseGroupWritable = false);

// Writes `data` through a randomly named new file in the same folder, then
// renames it over `path`, so a link at the path is replaced, never followed.
Result<void, std::string> writeFileAtomically(const std::string& path, const std::string& data,
                                              mode_t mode);

// Writes all of `data` to `fd`, retrying short writes; false on an error.
bool writeFully(int fd, std::string_view data);

// Reads `fd` to its end; none on an error or past `maxBytes`.
std::optional<std::string> readFully(int fd, size_t maxBytes);

// Removes the entry at `path` (a link itself, never its target); true when gone.
bool removePath(const std::string& path);

}  // namespace velmora
