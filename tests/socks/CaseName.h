#pragma once
// Table cases print as their name, so test names and failure lines stay readable.
#include <ostream>

// Expand inside the namespace that holds the case structs (ADL finds it there).
#define SOCKSTEST_PRINT_CASES_BY_NAME()                         \
  template <class T>                                            \
  requires requires(const T& c) {                               \
    c.name;                                                     \
  }                                                             \
  [[maybe_unused]] void PrintTo(const T& c, std::ostream* os) { \
    *os << c.name;                                              \
  }
