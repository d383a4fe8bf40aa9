#pragma once
// Errors of descriptor I/O: a failed system call (errno) or an unusable descriptor,
// plus the cancellation a task sees when its owner stopped it.
#include <string>
#include <variant>

namespace velmora {

struct AsyncFDError {
  enum class Kind { posix, closed };
  Kind kind = Kind::closed;
  int code = 0;  // errno, for posix only

  static AsyncFDError posix(int errnoValue) { return {Kind::posix, errnoValue}; }
  static AsyncFDError closed() { return {Kind::closed, 0}; }
  bool operator==(const AsyncFDError& o) const {
    return kind == o.kind && (kind == Kind::closed || code == o.code);
  }
  // "closed", or "posix(N)".
  std::string text() const;
};

// What a cancelled task reports instead of finishing its work.
struct CancellationError {
  bool operator==(const CancellationError&) const = default;
  std::string text() const { return "CancellationError()"; }
};

using AsyncIOError = std::variant<AsyncFDError, CancellationError>;

std::string describe(const AsyncIOError& error);

}  // namespace velmora
