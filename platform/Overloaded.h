#pragma once
// Overloaded{...}: one visitor for std::visit out of several lambdas, one per alternative.

namespace velmora {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmora
