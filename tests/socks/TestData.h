#pragma once
// The bytes the test HTTP server serves: a fixed pseudo-random 1 MiB block repeated, each
// block stamped with its index, so that lost, doubled or swapped blocks change the hash.
// And SHA-256 over a stream of chunks, for checking what a client received.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/mux/Bytes.h"

namespace velmora::sockstest {

class TestPattern {
 public:
  static constexpr std::size_t blockBytes = 1 << 20;
  // Writes the pattern's bytes [offset, offset + length) to out.
  static void fill(std::uint64_t offset, std::uint8_t* out, std::size_t length);
  // Hex SHA-256 of the first `length` bytes of the pattern.
  static std::string sha256(std::uint64_t length);
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* data, std::size_t length);
  // Lowercase hex; the object is finished afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sockstest
