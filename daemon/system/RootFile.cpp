#include "daemon/system/RootFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/UniqueFd.h"

namespace velmora {

namespace {

bool trustworthy(const struct stat& st, bool refuseGroupWritable) {
  // A second link would let the daemon write or read a file another user named.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) return false;
  return !refuseGroupWritable || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A rename changes the folder, so syncing the file alone would not put the new name on disk.
bool syncFolder(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

}  // namespace

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<void, std::string> prepareRootFolder(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    // A folder that others may write to is replaced, not just tightened, because they may already
    // have put entries in it. removePath deletes empty folders only, so one with content makes
    // this call fail.
    const bool ours =
        S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ours) {
      if (::chmod(dir.c_str(), mode) != 0)
        return fail("chmod " + dir + ": " + std::strerror(errno));
      return {};
    }
    if (!removePath(dir)) return fail(dir + " is not a folder of ours and cannot be removed");
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail("mkdir " + dir + ": " + std::strerror(errno));
  }
  // Checked again: another process may have raced the mkdir.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return fail(dir + " is not a folder of ours");
  }
  // The umask cuts the mode given to mkdir; chmod sets the exact bits.
  if (::chmod(dir.c_str(), mode) != 0) return fail("chmod " + dir + ": " + std::strerror(errno));
  return {};
}

bool isOwnSingleFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && trustworthy(st, false);
}

RootFileState examineRootFile(const std::string& path, bool refuseGroupWritable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return RootFileState::missing;
  if (trustworthy(st, refuseGroupWritable)) return RootFileState::trusted;
  removePath(path);
  return RootFileState::missing;
}

std::optional<std::string> readRootFile(const std::string& path, size_t maxBytes,
                                        bool refuseGroupWritable) {
  if (examineRootFile(path, refuseGroupWritable) != RootFileState::trusted) return std::nullopt;
  // Without O_NONBLOCK, a FIFO swapped in after the check would block this open until a writer
  // came.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // Checked again on the open descriptor: the path may have changed since lstat.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !trustworthy(st, refuseGroupWritable)) return std::nullopt;
  if (static_cast<size_t>(st.st_size) > maxBytes) return std::nullopt;
  // The limit is passed on because the file may grow after fstat.
  return readFully(fd.get(), maxBytes);
}

bool writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as an error too, or the loop could spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> readFully(int fd, size_t maxBytes) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Checked before appending, so exactly maxBytes is accepted and one byte more gives none.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void, AtomicWriteError> writeFileAtomically(const std::string& path, const std::string& data,
                                                   mode_t mode, bool durable) {
  using Step = AtomicWriteError::Step;
  const auto failed = [](Step step, int e, const std::string& what) {
    return fail(AtomicWriteError{step, e, what + ": " + std::strerror(e)});
  };
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file with O_EXCL under a random name: no link is followed.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return failed(Step::create, errno, "create " + tmpl);
  const std::string tmp(name.data());
  const bool written = ::fchmod(fd.get(), mode) == 0 && writeFully(fd.get(), data) &&
                       (!durable || ::fsync(fd.get()) == 0);
  const int writeErrno = errno;
  fd.reset();
  if (!written) {
    ::unlink(tmp.c_str());
    return failed(Step::write, writeErrno, "write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failed(Step::rename, e, "rename to " + path);
  }
  if (durable && !syncFolder(dir)) return failed(Step::sync, errno, "fsync " + dir);
  return {};
}

bool removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  // unlink refuses a folder with EISDIR on Linux and EPERM under POSIX; if the entry is no folder,
  // rmdir fails as well.
  if (errno == EISDIR || errno == EPERM) return ::rmdir(path.c_str()) == 0;
  return false;
}

}  // namespace velmora
