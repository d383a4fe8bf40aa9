#pragma once
// Waiting for the event that proves a state: polls a condition until it holds or
// the deadline passes. Tests assert on the result; they never sleep and then
// assert that something did not happen.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace velmora::testsupport {

// Polls `condition` every `interval` until it holds (true) or `timeout` passes (false).
// A condition that runs a program or asks another process wants a longer interval.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(1));

// The scheduler's state letter of a process or thread id ('R' running, 'S'
// sleeping in a wait, 'Z' ended, '?' gone): proof that a blocking call blocks.
char schedulerState(pid_t id);

}  // namespace velmora::testsupport
