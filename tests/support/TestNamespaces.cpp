#include "tests/support/TestNamespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmora::testsupport {

namespace {
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A fresh /var/lib that still shows what the machine keeps there (each entry bound
// back), so that what a test writes into a new folder of it stays in the namespace.
std::string privateVarLib() {
  const char* parking = "/run/velmora-test-varlib";
  if (mkdir(parking, 0700) != 0 ||
      mount("/var/lib", parking, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return errnoText("keep /var/lib");
  if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
    return errnoText("mount tmpfs /var/lib");
  for (const auto& entry : std::filesystem::directory_iterator(parking)) {
    const std::string name = entry.path().filename().string();
    const std::string target = "/var/lib/" + name;
    const bool folder = entry.is_directory() && !entry.is_symlink();
    if (entry.is_symlink()) {
      std::filesystem::copy_symlink(entry.path(), target);
      continue;
    }
    if (folder ? mkdir(target.c_str(), 0755) != 0
               : (close(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), false))
      return errnoText("mount point in /var/lib");
    if (mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return errnoText("bind back /var/lib entry");
  }
  // The parking place stays mounted underneath /run; it is gone with the namespace.
  return {};
}
}  // namespace

std::string ipTool() {
  return findExecutable({"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"}).value_or("ip");
}

namespace {
// Threads of this process besides the caller (from /proc/self/task).
size_t otherThreads() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n > 0 ? n - 1 : 0;
}
}  // namespace

std::string enterPrivateNamespaces() {
  if (geteuid() != 0) return "needs root (network and mount namespaces); skipped";
  // Namespaces are the calling thread's: threads that earlier cases of this process
  // left running would stay outside, so only a fresh process (as ctest runs each
  // case) may enter them.
  if (otherThreads() != 0)
    return "needs a process of its own (run it through ctest, or alone with "
           "--gtest_filter); skipped";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return errnoText("unshare(CLONE_NEWNET|CLONE_NEWNS) failed; skipped");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errnoText("mount --make-rprivate /");
  // The checkout (and so this binary and the working directory) may itself lie in
  // /tmp: carry its top folder over into the fresh /tmp.
  std::vector<std::string> keep;
  for (const std::string& path : {std::filesystem::current_path().string(),
                                  std::filesystem::read_symlink("/proc/self/exe").string()}) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    const std::string top = path.substr(0, path.find('/', 5));
    if (std::find(keep.begin(), keep.end(), top) == keep.end()) keep.push_back(top);
  }
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return errnoText("mount tmpfs /run");
  const std::string parking = "/run/velmora-test-keep";
  for (size_t i = 0; i < keep.size(); ++i) {
    const std::string park = parking + std::to_string(i);
    if (mkdir(park.c_str(), 0700) != 0 ||
        mount(keep[i].c_str(), park.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return errnoText("keep the checkout in /tmp");
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return errnoText("mount tmpfs /tmp");
  for (size_t i = 0; i < keep.size(); ++i) {
    const std::string park = parking + std::to_string(i);
    if (mkdir(keep[i].c_str(), 0755) != 0 ||
        mount(park.c_str(), keep[i].c_str(), nullptr, MS_MOVE, nullptr) != 0)
      return errnoText("restore the checkout in /tmp");
    rmdir(park.c_str());
  }
  if (chdir(std::filesystem::current_path().c_str()) != 0) return errnoText("chdir");
  // /var/run is a link to /run on Debian; make sure it resolves inside the new /run.
  // A private resolv.conf that tests may rewrite.
  const char* privateResolv = "/run/velmora-test-resolv.conf";
  if (FILE* f = std::fopen(privateResolv, "w")) {
    std::fputs("nameserver 192.0.2.53\n", f);
    std::fclose(f);
  } else {
    return errnoText("create private resolv.conf");
  }
  if (mount(privateResolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return errnoText("bind mount /etc/resolv.conf");
  if (mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0)
    return errnoText("mount tmpfs /var/log");
  if (const std::string e = privateVarLib(); !e.empty()) return e;
  if (!run({ipTool(), "link", "set", "lo", "up"})) return "cannot bring lo up";
  return {};
}

bool run(const std::vector<std::string>& argv, std::string* out) {
  const ProcessResult r = runProcess(argv);
  if (out) *out = r.out;
  if (!r.succeeded()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << "command failed: " << cmd << "(exit " << r.exitStatus << ", signal "
                  << r.termSignal << (r.timedOut ? ", timed out" : "") << ")\n"
                  << r.startError << r.out << r.err;
    return false;
  }
  return true;
}

}  // namespace velmora::testsupport
