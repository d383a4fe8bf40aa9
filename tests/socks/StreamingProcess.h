#pragma once
// Runs a client program (curl) whose standard output is streamed to a callback instead of
// being collected, so that a test can hash a 1 GiB download without storing it. Argument
// vector only; the child gets default signals and no descriptors beyond 0, 1 and 2.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::sockstest {

struct StreamingResult {
  bool started = false;
  bool timedOut = false;
  int exitStatus = -1;
  std::string err;
  std::uint64_t outBytes = 0;
};

StreamingResult runStreaming(const std::vector<std::string>& argv,
                             const std::function<void(const std::uint8_t*, std::size_t)>& onOut,
                             std::chrono::milliseconds deadline);

}  // namespace velmora::sockstest
