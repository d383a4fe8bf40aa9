// The real VelmoraDaemon, as root, in private network and mount namespaces: a
// SOCKS5 server (danted) stands in for the application on 127.0.0.1:1082 and
// sends its own traffic out a veth pair by policy routing, so that only the
// daemon's capture routes carry a plain connection to the web server on a
// documentation address in the second namespace.
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/contract/ControlFrame.h"
#include "platform/Process.h"
#include "tests/daemon/ReadOnlyMount.h"
#include "tests/daemon/TestFiles.h"
#include "tests/daemon/control/ControlTestClient.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

namespace velmora {
namespace {

using testsupport::exists;
using testsupport::slurp;

using namespace std::chrono_literals;
using testsupport::ControlTestClient;
using Clock = std::chrono::steady_clock;

constexpr const char* originalResolvConf = "nameserver 192.0.2.53\n";
constexpr const char* serverAddress = "203.0.113.10";
constexpr const char* proxyAddress = "198.51.100.1";
constexpr const char* marker = "velmora end-to-end page\n";

// What the waits here check asks another process or runs a tool: not too often.
constexpr auto checkEvery = 20ms;

ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = 10s) {
  ProcessOptions o;
  o.deadline = deadline;
  return runProcess(argv, o);
}

class DaemonEndToEnd : public testing::Test {
 protected:
  std::string ip = testsupport::ipTool();
  std::optional<ChildProcess> danted, web, daemon;
  // "NAME=value" entries the daemon gets on top of this process's environment.
  std::vector<std::string> daemonEnv;

  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    ASSERT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
    // The server host and the veth that carries the SOCKS server's own traffic.
    ASSERT_TRUE(testsupport::run({ip, "netns", "add", "srv"}));
    ASSERT_TRUE(
        testsupport::run({ip, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}));
    ASSERT_TRUE(testsupport::run({ip, "link", "set", "veth1", "netns", "srv"}));
    ASSERT_TRUE(
        testsupport::run({ip, "addr", "add", std::string(proxyAddress) + "/24", "dev", "veth0"}));
    ASSERT_TRUE(testsupport::run({ip, "link", "set", "veth0", "up"}));
    ASSERT_TRUE(testsupport::run({ip, "rule", "add", "from", proxyAddress, "lookup", "100"}));
    ASSERT_TRUE(testsupport::run(
        {ip, "route", "add", "default", "via", "198.51.100.2", "dev", "veth0", "table", "100"}));
    const std::vector<std::string> inSrv{ip, "netns", "exec", "srv"};
    auto srv = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = inSrv;
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    ASSERT_TRUE(testsupport::run(srv({ip, "link", "set", "lo", "up"})));
    ASSERT_TRUE(testsupport::run(srv({ip, "addr", "add", "198.51.100.2/24", "dev", "veth1"})));
    ASSERT_TRUE(testsupport::run(srv({ip, "link", "set", "veth1", "up"})));
    ASSERT_TRUE(testsupport::run(
        srv({ip, "addr", "add", std::string(serverAddress) + "/32", "dev", "lo"})));

    ASSERT_EQ(mkdir("/tmp/www", 0755), 0);
    std::ofstream("/tmp/www/page.txt") << marker;
    web = ChildProcess::start(srv({"python3", "-m", "http.server", "--bind", serverAddress,
                                   "--directory", "/tmp/www", "80"}),
                              "/tmp/web.log");
    ASSERT_TRUE(web);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          return run(srv({"curl", "-sf", "--max-time", "1",
                          std::string("http://") + serverAddress + "/page.txt"}))
              .succeeded();
        },
        15s, checkEvery))
        << slurp("/tmp/web.log");

    std::ofstream("/tmp/danted.conf") << "logoutput: /tmp/danted.log\n"
                                         "internal: 127.0.0.1 port = 1082\n"
                                         "external: "
                                      << proxyAddress
                                      << "\n"
                                         "clientmethod: none\n"
                                         "socksmethod: none\n"
                                         "user.privileged: root\n"
                                         "user.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    danted = ChildProcess::start({"/usr/sbin/danted", "-f", "/tmp/danted.conf"}, "/tmp/danted.out");
    ASSERT_TRUE(danted);
    ASSERT_TRUE(
        testsupport::waitUntil([] { return tcpAnswers("127.0.0.1", 1082); }, 15s, checkEvery))
        << slurp("/tmp/danted.out") << slurp("/tmp/danted.log");
    // Without the daemon's routes nothing reaches the server.
    EXPECT_FALSE(curlPage(2).succeeded());
  }

  void TearDown() override {
    daemon.reset();
    danted.reset();
    web.reset();
  }

  static bool tcpAnswers(const std::string& host, uint16_t port) {
    return run({"curl", "-s", "--max-time", "1", "telnet://" + host + ":" + std::to_string(port)},
               2s)
               .exitStatus != 7;
  }

  ProcessResult curlPage(int seconds) {
    return run({"curl", "-sf", "--max-time", std::to_string(seconds),
                std::string("http://") + serverAddress + "/page.txt"},
               std::chrono::seconds(seconds + 2));
  }

  void startDaemon() {
    std::string error;
    daemon = ChildProcess::start({VELMORA_DAEMON_PATH}, "/tmp/daemon.out", &error, daemonEnv);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(testsupport::waitUntil(
        [] { return ControlTestClient(controlSocketPath).status().has_value(); }, 15s, checkEvery))
        << slurp("/var/log/velmora/velmora-daemon.log");
  }

  static nlohmann::json enableRequest() {
    return {{"enabled", true},
            {"socksPort", 1082},
            {"scopedRoutes", nlohmann::json::array()},
            {"dns", true}};
  }
  static nlohmann::json disableRequest() {
    return {{"enabled", false},
            {"socksPort", 1082},
            {"scopedRoutes", nlohmann::json::array()},
            {"dns", false}};
  }

  // Polls the status until its phase is `phase`; the last status seen.
  static nlohmann::json waitPhase(ControlTestClient& client, const std::string& phase,
                                  std::chrono::milliseconds limit = 20s) {
    nlohmann::json last;
    int id = 100;
    testsupport::waitUntil(
        [&] {
          const auto reply = client.status(++id);
          if (!reply) return false;
          last = (*reply)["status"];
          return last.is_object() && last["phase"] == phase;
        },
        limit, checkEvery);
    return last;
  }

  std::string routesThroughTunnel() { return run({ip, "-o", "-4", "route", "show"}).out; }
  bool tunnelGone() {
    const auto links = run({ip, "-o", "link", "show"}).out;
    return links.find("utun") == std::string::npos &&
           routesThroughTunnel().find("utun") == std::string::npos;
  }
  bool restored() { return tunnelGone() && slurp("/etc/resolv.conf") == originalResolvConf; }
  std::string daemonLog() { return slurp("/var/log/velmora/velmora-daemon.log"); }

  // Starts the daemon, brings capture up and kills the daemon before the owner's
  // connection ends (a clean close would switch capture off); waits for the tunnel to go.
  void killDuringCapture() {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ControlTestClient client(controlSocketPath);
    captureOn(client);
    daemon->stop(SIGKILL, 5s);
    daemon.reset();
    client.close();
    EXPECT_TRUE(testsupport::waitUntil([&] { return tunnelGone(); }, 15s, checkEvery));
  }

  // Brings capture up through `client`; the time from the apply to phase "up".
  std::chrono::milliseconds captureOn(ControlTestClient& client) {
    const auto applied = Clock::now();
    EXPECT_EQ(client.apply(enableRequest()), true);
    const auto status = waitPhase(client, "up");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - applied);
    EXPECT_EQ(status["phase"], "up") << status << daemonLog();
    return took;
  }
};

TEST_F(DaemonEndToEnd, CapturesTrafficAndDnsAndRestoresEverything) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ControlTestClient client(controlSocketPath);
  const auto idle = client.status();
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["status"]["phase"], "idle");
  EXPECT_EQ((*idle)["status"]["pid"], daemon->pid());

  const auto upAfter = captureOn(client);
  const auto status = (*client.status())["status"];
  EXPECT_EQ(status["up"], true);
  EXPECT_EQ(status["socksPort"], 1082);
  EXPECT_EQ(status["fullCapture"], true);
  EXPECT_EQ(status["dns"], true);
  EXPECT_EQ(status["error"], "");
  const std::string utun = status["utun"];
  ASSERT_EQ(utun.rfind("utun", 0), 0u) << status;

  const std::string routes = routesThroughTunnel();
  EXPECT_NE(routes.find("0.0.0.0/1 dev " + utun), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev " + utun), std::string::npos) << routes;
  const auto link = run({ip, "-o", "link", "show", "dev", utun}).out;
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_NE(
      run({ip, "-o", "-4", "addr", "show", "dev", utun}).out.find("10.255.0.1 peer 10.255.0.2"),
      std::string::npos);

  // A plain connection to the server goes through the tunnel and the SOCKS server.
  const auto page = curlPage(10);
  EXPECT_TRUE(page.succeeded()) << page.err << daemonLog()
                                << slurp("/var/log/velmora/velmora-daemon-hev.log");
  EXPECT_EQ(page.out, marker);

  // The system resolver is the daemon's DNS proxy, which answers AAAA empty.
  const std::string resolv = slurp("/etc/resolv.conf");
  EXPECT_NE(resolv.find("\nnameserver 127.0.0.1\n"), std::string::npos) << resolv;
  const auto dig = run({"dig", "+time=3", "+tries=1", "AAAA", "example.com"});
  EXPECT_NE(dig.out.find("status: NOERROR"), std::string::npos) << dig.out;
  EXPECT_NE(dig.out.find("ANSWER: 0,"), std::string::npos) << dig.out;
  EXPECT_NE(dig.out.find("SERVER: 127.0.0.1#53"), std::string::npos) << dig.out;

  const auto disabled = Clock::now();
  EXPECT_EQ(client.apply(disableRequest(), 2), true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return restored(); }, 15s, checkEvery))
      << routesThroughTunnel() << slurp("/etc/resolv.conf");
  const auto restoredAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - disabled);
  EXPECT_EQ(waitPhase(client, "idle")["utun"], "");
  EXPECT_FALSE(curlPage(2).succeeded());
  EXPECT_FALSE(exists("/var/run/velmora/velmora-daemon-routes.json"));
  std::cout << "[ measured ] apply to phase up: " << upAfter.count()
            << " ms; disable to everything restored: " << restoredAfter.count() << " ms\n";
}

// What any local user may plant in /tmp at the names the daemon once used there: folders,
// a hard link to a file of someone else's, a symbolic link re-planted in a loop. The daemon
// keeps its files elsewhere, so capture starts and the planted things stay as they are.
TEST_F(DaemonEndToEnd, WhatOthersPlantAtTheOldTmpPathsChangesNothing) {
  const std::string precious = "/tmp/precious";
  std::ofstream(precious) << "precious\n";
  for (const char* folder : {"/tmp/velmora-daemon-hev.yml", "/tmp/velmora-daemon-routes.json",
                             "/tmp/velmora-daemon.log"}) {
    ASSERT_EQ(mkdir(folder, 0777), 0) << folder;
  }
  ASSERT_EQ(link(precious.c_str(), "/tmp/velmora-daemon.pid"), 0);
  std::atomic<bool> planting{true};
  std::thread planter([&] {
    while (planting) {
      ::unlink("/tmp/velmora-daemon-hev.log");
      (void)::symlink(precious.c_str(), "/tmp/velmora-daemon-hev.log");
    }
  });
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ControlTestClient client(controlSocketPath);
  captureOn(client);
  EXPECT_TRUE(curlPage(10).succeeded()) << daemonLog();
  planting = false;
  planter.join();
  EXPECT_EQ(slurp(precious), "precious\n");
  struct stat st {};
  ASSERT_EQ(stat(precious.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "the planted hard link is left alone";
  EXPECT_NE(daemonLog().find("tunnel ready"), std::string::npos);
}

// Many scoped routes come up in one go, and status requests are answered while they do.
TEST_F(DaemonEndToEnd, ThousandsOfScopedRoutesComeUpWhileStatusIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  nlohmann::json scoped = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i) {
    scoped.push_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24");
  }
  scoped.push_back(std::string(serverAddress) + "/32");
  auto request = enableRequest();
  request["scopedRoutes"] = scoped;
  ControlTestClient owner(controlSocketPath), watcher(controlSocketPath);
  const auto applied = Clock::now();
  ASSERT_EQ(owner.apply(request), true);
  int unanswered = 0;
  nlohmann::json last;
  for (int id = 10; Clock::now() - applied < 20s; ++id) {
    const auto reply = watcher.status(id);
    if (!reply) {
      ++unanswered;
      continue;
    }
    last = (*reply)["status"];
    if (last["phase"] == "up") break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - applied);
  EXPECT_EQ(unanswered, 0);
  ASSERT_EQ(last["phase"], "up") << last << daemonLog();
  EXPECT_EQ(last["scopedRoutes"].size(), scoped.size());
  const std::string utun = last["utun"];
  // The daemon's routes, without the kernel's own route to the tunnel's peer.
  std::istringstream table(run({ip, "-o", "-4", "route", "show", "dev", utun}).out);
  size_t ours = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.find("proto kernel") == std::string::npos) ++ours;
  }
  EXPECT_EQ(ours, scoped.size());
  EXPECT_TRUE(curlPage(10).succeeded()) << "the server's own route is one of them";
  // Back to full capture: the scoped routes go, the two halves come.
  const auto changed = Clock::now();
  ASSERT_EQ(owner.apply(enableRequest(), 2), true);
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        const auto reply = watcher.status();
        return reply && (*reply)["status"]["fullCapture"] == true;
      },
      15s, checkEvery));
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
  EXPECT_EQ(routesThroughTunnel().find("10.7.249.0/24"), std::string::npos);
  std::cout << "[ measured ] " << scoped.size() << " scoped routes up after " << took.count()
            << " ms; back to full capture after " << back.count() << " ms\n";
}

TEST_F(DaemonEndToEnd, TheOwnersDisconnectSwitchesCaptureOff) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ControlTestClient owner(controlSocketPath), watcher(controlSocketPath);
  captureOn(owner);
  owner.close();
  EXPECT_EQ(waitPhase(watcher, "idle")["phase"], "idle");
  EXPECT_TRUE(testsupport::waitUntil([&] { return restored(); }, 15s, checkEvery));
  EXPECT_NE(daemonLog().find("[xpc] controlling app is gone — disabling the orphaned tunnel"),
            std::string::npos);
}

TEST_F(DaemonEndToEnd, AClientOfAnotherUserIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // With the socket's group (no allowed group exists here, so root's) the mode
  // lets the peer in, and the peer check refuses it; without it the mode does.
  for (const bool withGroup : {true, false}) {
    const pid_t child = fork();
    if (child == 0) {
      const gid_t groups[] = {0};
      if (setgroups(withGroup ? 1 : 0, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(3);
      ControlTestClient client(controlSocketPath);
      if (!client.connected()) _exit(4);
      _exit(client.status().has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), withGroup ? 1 : 4);
  }
  EXPECT_NE(daemonLog().find("[xpc] refused connection from pid="), std::string::npos);
  EXPECT_NE(daemonLog().find("uid=65534: not root and not in the allowed group"),
            std::string::npos);
  EXPECT_TRUE(ControlTestClient(controlSocketPath).status().has_value()) << "root still gets in";
}

TEST_F(DaemonEndToEnd, SigtermDuringCaptureRestoresEverythingAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ControlTestClient client(controlSocketPath);
  captureOn(client);
  ASSERT_TRUE(exists("/var/run/velmora/velmora-daemon.pid"));
  const int status = daemon->stop(SIGTERM, 10s);
  daemon.reset();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(restored()) << routesThroughTunnel() << slurp("/etc/resolv.conf");
  EXPECT_FALSE(exists("/var/run/velmora/velmora-daemon.pid"));
  EXPECT_NE(daemonLog().find("SIGTERM — tearing down + exiting"), std::string::npos);
}

TEST_F(DaemonEndToEnd, ANewStartHealsWhatAKilledDaemonLeft) {
  ASSERT_NO_FATAL_FAILURE(killDuringCapture());
  // The interface and its routes end with the process; resolv.conf and the
  // route state stay behind.
  EXPECT_NE(slurp("/etc/resolv.conf"), originalResolvConf);
  EXPECT_TRUE(exists("/var/run/velmora/velmora-daemon-routes.json"));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
  EXPECT_FALSE(exists("/var/run/velmora/velmora-daemon-routes.json"));
  EXPECT_NE(daemonLog().find("[routes] restored 2 route(s) from state"), std::string::npos);
  EXPECT_NE(daemonLog().find("[scdns] swept stale DNS keys (crash self-heal)"), std::string::npos);
  // And capture works again.
  ControlTestClient again(controlSocketPath);
  captureOn(again);
  EXPECT_TRUE(curlPage(10).succeeded());
}

// A reboot during capture: the process is gone and /run is empty, but /etc/resolv.conf still
// names the proxy (here a mount point, so it was written in place). The original kept in
// /var/lib comes back at the next start.
TEST_F(DaemonEndToEnd, TheResolverComesBackAfterARebootDuringCapture) {
  ASSERT_NO_FATAL_FAILURE(killDuringCapture());
  ASSERT_NE(slurp("/etc/resolv.conf"), originalResolvConf);
  std::filesystem::remove_all("/run/velmora");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf) << daemonLog();
  EXPECT_FALSE(exists("/var/lib/velmora/resolv.conf.orig"));
}

TEST_F(DaemonEndToEnd, ASecondDaemonExitsZeroAndLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string pidFile = slurp("/var/run/velmora/velmora-daemon.pid");
  EXPECT_EQ(pidFile, std::to_string(daemon->pid()) + "\n");
  const auto second = run({VELMORA_DAEMON_PATH}, 20s);
  EXPECT_TRUE(second.succeeded()) << second.exitStatus << second.err;
  EXPECT_NE(
      second.err.find("⛔ another VelmoraDaemon already holds /var/run/velmora/velmora-daemon.lock"),
      std::string::npos)
      << second.err;
  EXPECT_EQ(slurp("/var/run/velmora/velmora-daemon.pid"), pidFile);
  EXPECT_TRUE(daemon->running());
  EXPECT_TRUE(ControlTestClient(controlSocketPath).status().has_value());
}

// The daemon in the file-system view its systemd unit gives it (ProtectSystem=strict,
// PrivateTmp, RuntimeDirectory, LogsDirectory and StateDirectory, and
// ReadWritePaths=-/etc/resolv.conf): /etc, /run, /var/log and /var/lib read-only but for the
// daemon's own folders and resolv.conf, which the namespace binds as a mount of its own.
class DaemonUnderItsUnit : public DaemonEndToEnd {
 protected:
  static constexpr const char* resolvectlCalls = "/tmp/resolvectl.calls";

  void enterUnitView(bool resolvConfWritable = true) {
    for (const char* own : {"/run/velmora", "/var/log/velmora", "/var/lib/velmora"}) {
      ASSERT_EQ(mkdir(own, 0755), 0) << own;
      ASSERT_EQ(mount(own, own, nullptr, MS_BIND, nullptr), 0) << own;
    }
    for (const char* system : {"/etc", "/run", "/var/log", "/var/lib"}) {
      ASSERT_EQ(testsupport::bindReadOnly(system), "");
    }
    if (!resolvConfWritable) {
      ASSERT_EQ(testsupport::bindReadOnly("/etc/resolv.conf"), "");
    }
    // No new file beside resolv.conf, as under the unit (asked, never tried: this is the
    // machine's own /etc).
    ASSERT_NE(access("/etc", W_OK), 0);
    ASSERT_EQ(errno, EROFS);
  }

  // systemd-resolved as the daemon finds it: its socket, and a resolvectl on the daemon's
  // PATH that records what it is asked. Before enterUnitView, which makes /run read-only.
  void playResolved() {
    ASSERT_EQ(mkdir("/run/systemd", 0755), 0);
    ASSERT_EQ(mkdir("/run/systemd/resolve", 0755), 0);
    ASSERT_EQ(mknod("/run/systemd/resolve/io.systemd.Resolve", S_IFSOCK | 0666, 0), 0);
    ASSERT_EQ(mkdir("/tmp/fake-bin", 0755), 0);
    std::ofstream("/tmp/fake-bin/resolvectl")
        << "#!/bin/sh\necho \"$*\" >>" << resolvectlCalls << "\n";
    ASSERT_EQ(chmod("/tmp/fake-bin/resolvectl", 0755), 0);
    const char* path = std::getenv("PATH");
    daemonEnv.push_back(std::string("PATH=/tmp/fake-bin:") + (path ? path : "/usr/bin:/bin"));
  }

  std::vector<std::string> resolvectlLines() {
    std::istringstream in(slurp(resolvectlCalls));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Brings capture up and checks that the system resolver reaches the DNS proxy; the
  // tunnel's name.
  std::string captureUp(ControlTestClient& client, bool resolved) {
    captureOn(client);
    const auto status = client.status(50);
    if (!status) {
      ADD_FAILURE() << "no status";
      return {};
    }
    const std::string utun = (*status)["status"]["utun"];
    if (resolved) {
      EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
      const auto calls = resolvectlLines();
      EXPECT_GE(calls.size(), 3u);
      if (calls.size() >= 3) {
        EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                  (std::vector<std::string>{"dns " + utun + " 127.0.0.1", "domain " + utun + " ~.",
                                            "default-route " + utun + " yes"}));
      }
    } else {
      const std::string resolv = slurp("/etc/resolv.conf");
      EXPECT_NE(resolv.find("\nnameserver 127.0.0.1\n"), std::string::npos) << resolv;
      // dig asks the system resolver, as every program does.
      const auto dig = run({"dig", "+time=3", "+tries=1", "AAAA", "example.com"});
      EXPECT_NE(dig.out.find("SERVER: 127.0.0.1#53"), std::string::npos) << dig.out;
    }
    return utun;
  }
};

enum class Resolver { resolvConf, resolved };

void PrintTo(Resolver r, std::ostream* os) {
  *os << (r == Resolver::resolved ? "SystemdResolved" : "ResolvConf");
}

class DaemonUnderItsUnitWith : public DaemonUnderItsUnit,
                               public testing::WithParamInterface<Resolver> {};

// Capture comes up, and the resolver comes back each way capture can end: switched off,
// SIGTERM, and the next start after a kill.
TEST_P(DaemonUnderItsUnitWith, CaptureComesUpAndTheResolverComesBackEveryWay) {
  const bool resolved = GetParam() == Resolver::resolved;
  if (resolved) {
    ASSERT_NO_FATAL_FAILURE(playResolved());
  }
  ASSERT_NO_FATAL_FAILURE(enterUnitView());
  std::vector<std::string> expectedCalls;
  const auto capturedOn = [&](const std::string& utun) {
    expectedCalls.insert(
        expectedCalls.end(),
        {"dns " + utun + " 127.0.0.1", "domain " + utun + " ~.", "default-route " + utun + " yes"});
  };

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  {
    SCOPED_TRACE("switched off");
    ControlTestClient client(controlSocketPath);
    const std::string utun = captureUp(client, resolved);
    capturedOn(utun);
    EXPECT_TRUE(curlPage(10).succeeded()) << daemonLog();
    EXPECT_EQ(client.apply(disableRequest(), 2), true);
    EXPECT_TRUE(testsupport::waitUntil([&] { return restored(); }, 15s, checkEvery))
        << slurp("/etc/resolv.conf") << daemonLog();
    expectedCalls.push_back("revert " + utun);
  }
  {
    SCOPED_TRACE("SIGTERM");
    ControlTestClient client(controlSocketPath);
    const std::string utun = captureUp(client, resolved);
    capturedOn(utun);
    const int status = daemon->stop(SIGTERM, 10s);
    daemon.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(restored()) << slurp("/etc/resolv.conf") << daemonLog();
    expectedCalls.push_back("revert " + utun);
  }
  {
    SCOPED_TRACE("killed, then started again");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ControlTestClient client(controlSocketPath);
    capturedOn(captureUp(client, resolved));
    daemon->stop(SIGKILL, 5s);
    daemon.reset();
    client.close();
    EXPECT_TRUE(testsupport::waitUntil([&] { return tunnelGone(); }, 15s, checkEvery));
    // systemd-resolved forgets the link with the link; resolv.conf stays as the kill left it.
    EXPECT_EQ(slurp("/etc/resolv.conf") == originalResolvConf, resolved);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_TRUE(restored()) << slurp("/etc/resolv.conf") << daemonLog();
  }
  EXPECT_FALSE(exists("/var/lib/velmora/resolv.conf.orig"));
  if (resolved) {
    EXPECT_EQ(resolvectlLines(), expectedCalls);
  }
  const std::string log = daemonLog();
  EXPECT_EQ(log.find("Cannot install system DNS configuration."), std::string::npos) << log;
  EXPECT_EQ(log.find("[scdns] ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("changed by someone else"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Resolvers, DaemonUnderItsUnitWith,
                         testing::Values(Resolver::resolvConf, Resolver::resolved),
                         [](const auto& info) { return testing::PrintToString(info.param); });

// A unit that leaves resolv.conf read-only too: capture fails, and the clean-up says what
// happened: the file was never written, so there is nothing to restore and no copy to keep.
TEST_F(DaemonUnderItsUnit, AResolverFileItCannotWriteIsLeftAsItWas) {
  ASSERT_NO_FATAL_FAILURE(enterUnitView(/*resolvConfWritable=*/false));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ControlTestClient client(controlSocketPath);
  ASSERT_EQ(client.apply(enableRequest()), true);
  nlohmann::json last;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        const auto reply = client.status(60);
        if (reply) last = (*reply)["status"];
        return last.is_object() && last["error"] != "" && last["phase"] == "idle";
      },
      20s, checkEvery));
  EXPECT_EQ(last["error"], "Cannot install system DNS configuration.") << last;
  EXPECT_TRUE(testsupport::waitUntil([&] { return restored(); }, 15s, checkEvery));
  EXPECT_FALSE(exists("/var/lib/velmora/resolv.conf.orig"));
  EXPECT_NE(daemonLog().find("[scdns] /etc/resolv.conf left as it is: the install never wrote it"),
            std::string::npos)
      << daemonLog();
  // The next start finds nothing of it to heal.
  daemon->stop(SIGTERM, 10s);
  daemon.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
  EXPECT_EQ(daemonLog().find("changed by someone else"), std::string::npos) << daemonLog();
}

}  // namespace
}  // namespace velmora
