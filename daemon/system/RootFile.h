#pragma once
// The root daemon's own files. They live in folders only root may write to (its run,
// log and keep folders below); even there a path is never followed through a link and
// only trusted when it is a regular file with one link, owned by the daemon's own user
// (root in production); anything else at the path is removed, never its target.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace velmora {

// Pid, lock, route state, engine configuration and the control socket; emptied by a reboot.
inline constexpr const char* daemonRunDir = "/var/run/velmora";
// The daemon's log and the engine's log; world-readable.
inline constexpr const char* daemonLogDir = "/var/log/velmora";
// What must outlive a reboot: the resolver's kept original.
inline constexpr const char* daemonKeepDir = "/var/lib/velmora";

// Makes `dir` a folder of ours with `mode` (0755: others may read, never write): anything
// else standing there (a link, a file, a folder of another user or one that others may
// write to) is removed first. Its parent must already exist.
Result<void, std::string> prepareRootFolder(const std::string& dir, mode_t mode = 0755);

// The folder part of `path` ("." when it has none).
std::string folderOf(const std::string& path);

enum class RootFileState {
  missing,  // nothing at the path (or it was removed as untrusted)
  trusted,  // a regular file owned by us
};

// Examines `path` with lstat. Anything that is not a regular file with one link owned
// by the effective user, or (with `refuseGroupWritable`) that group or others may
// write, is unlinked and reported as missing.
RootFileState examineRootFile(const std::string& path, bool refuseGroupWritable = false);

// Reads a trusted file (see examineRootFile) of at most `maxBytes`; none when it
// is missing, untrusted (then removed), unreadable or larger.
std::optional<std::string> readRootFile(const std::string& path, size_t maxBytes,
                                        bool refuseGroupWritable = false);

// Why writeFileAtomically failed: the step, its errno and a text for the log.
struct AtomicWriteError {
  enum class Step {
    create,  // no new file could be made beside the path: nothing was written
    write,   // the new file could not be written; it is gone again, the path untouched
    rename,  // it could not be moved over the path (EBUSY: a mount point); the path untouched
    sync,    // moved over the path, but the folder could not be synced
  };
  Step step;
  int errorNumber;
  std::string text;
};

// Writes `data` through a randomly named new file in the same folder, then
// renames it over `path`, so a link at the path is replaced, never followed. With
// `durable` the data and the rename reach the disk before it returns.
Result<void, AtomicWriteError> writeFileAtomically(const std::string& path, const std::string& data,
                                                   mode_t mode, bool durable = false);

// True when the open descriptor is a regular file with one link, owned by us: one that
// may be written without writing through to another name.
bool isOwnSingleFile(int fd);

// Writes all of `data` to `fd`, retrying short writes; false on an error.
bool writeFully(int fd, std::string_view data);

// Reads `fd` to its end; none on an error or past `maxBytes`.
std::optional<std::string> readFully(int fd, size_t maxBytes);

// Removes the entry at `path` (a link itself, never its target); true when gone.
bool removePath(const std::string& path);

}  // namespace velmora
