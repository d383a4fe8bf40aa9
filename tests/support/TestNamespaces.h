#pragma once
// Root tests run in their own network and mount namespaces: nothing they do to
// links, routes, /tmp, /run or /etc/resolv.conf reaches the machine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"

namespace velmora::testsupport {

// Must run before the test starts any thread (namespaces are per thread).
// Enters new network and mount namespaces, makes mounts private, gives /tmp, /run and
// /var/log fresh tmpfs mounts and /var/lib a fresh one that still shows the machine's
// entries, a private /etc/resolv.conf, and brings lo up.
// Returns an empty string on success, otherwise why the test must skip.
std::string enterPrivateNamespaces();

// Runs a command that must succeed; adds a test failure with its output if not.
bool run(const std::vector<std::string>& argv, std::string* out = nullptr);

// The ip tool (iproute2).
std::string ipTool();

}  // namespace velmora::testsupport

#define VELMORA_ENTER_PRIVATE_NAMESPACES()                                        \
  do {                                                                            \
    const std::string reason_ = ::velmora::testsupport::enterPrivateNamespaces(); \
    if (!reason_.empty()) GTEST_SKIP() << reason_;                                \
  } while (0)
