/*
 * A function returns either a plain value or fail(e). The Failure wrapper marks which of the two
 * was meant, and Result keeps it until the caller tests ok() and then takes value() or error().
 */
#pragma once
// Result<T, E>: a value or an error, for failures that cross queues as values.
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Picking the alternative by index, not by type, keeps this valid when T and E are the same
  // type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Failure<G> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Throws std::bad_variant_access on a success, as value() does on a failure.
  const E& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag tells the outcome. E must be default-constructible, and error()
// on a success returns that default instead of throwing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Failure<G> f) : error_(E(std::move(f.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace velmora
