#pragma once
// Table cases print and are named after their `name`, so test names and failure lines stay
// readable.
#include <ostream>
#include <string>

// Expand inside the namespace that holds the case structs (ADL finds PrintTo there); pass
// `caseName` as the last argument of INSTANTIATE_TEST_SUITE_P.
#define SOCKSTEST_CASES_BY_NAME()                                   \
  template <class T>                                                \
  requires requires(const T& c) {                                   \
    c.name;                                                         \
  }                                                                 \
  [[maybe_unused]] void PrintTo(const T& c, std::ostream* os) {     \
    *os << c.name;                                                  \
  }                                                                 \
  [[maybe_unused]] constexpr auto caseName = [](const auto& info) { \
    return std::string(info.param.name);                            \
  };
