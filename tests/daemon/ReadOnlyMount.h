#pragma once
// Read-only views of folders, as the daemon's systemd unit sees the machine
// (ProtectSystem=strict): for root tests inside their own mount namespace only.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::testsupport {

// Binds `path` over itself and makes that mount read-only. Mounts below it, and mounts
// made on it afterwards (the unit's writable paths), keep their own flags. Returns why it
// failed, or "" on success.
inline std::string bindReadOnly(const std::string& path) {
  const auto failed = [&](const char* what) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
  };
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return failed("statvfs");
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failed("bind");
  // A bind remount must keep the flags the file system already has.
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0)
    return failed("remount read-only");
  return {};
}

}  // namespace velmora::testsupport
