/*
 * Polls a condition against a steady-clock deadline, and reads from /proc the state letter that
 * such a condition can test.
 */
#include "tests/support/Wait.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace velmora::testsupport {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs once even with a zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

char schedulerState(pid_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold blanks; the state follows its end.
  const auto close = all.rfind(')');
  // For "12 (a) S 1" this yields 'S', two places past the parenthesis.
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

}  // namespace velmora::testsupport
