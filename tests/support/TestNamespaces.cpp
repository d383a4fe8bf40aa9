#include "tests/support/TestNamespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::testsupport {

namespace {
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

std::string ipTool() {
  return findExecutable({"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"}).value_or("ip");
}

std::string enterPrivateNamespaces() {
  if (geteuid() != 0) return "needs root (network and mount namespaces); skipped";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return errnoText("unshare(CLONE_NEWNET|CLONE_NEWNS) failed; skipped");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errnoText("mount --make-rprivate /");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return errnoText("mount tmpfs /tmp");
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return errnoText("mount tmpfs /run");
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
