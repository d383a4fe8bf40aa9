#pragma once
// Waiting for the event that proves a state: polls a condition until it holds or
// the deadline passes. Tests assert on the result; they never sleep and then
// assert that something did not happen.
#include <chrono>
#include <functional>

namespace velmora::testsupport {

// Polls `condition` until it holds (true) or `timeout` passes (false).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velmora::testsupport
