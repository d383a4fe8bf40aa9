#pragma once
// Small file helpers for tests.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testsupport {

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Anything at the path, a dangling link included.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace velmora::testsupport
