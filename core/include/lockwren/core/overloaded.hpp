#pragma once
// One visitor out of several lambdas, for std::visit over the error and
// status variants.

namespace lockwren::core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace lockwren::core
