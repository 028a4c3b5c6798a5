// result.hpp: Result<T, E>, a value or an error, for code that reports failures as data.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quicdial {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Result: holds either a T (success) or an E (failure). Construct the failure with
// `Err{e}`; test with `ok()` or `operator bool`. value() and error() read the variant
// through get_if, which cannot throw: std::get's bad_variant_access lives in the C++
// library, and Apple's has it only from macOS 10.13 on.
template <class T, class E>
class Result {
 public:
  // The value is moved (or copied) once, into place: results carry whole response heads
  // and requests, whose moves are not free.
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  const E& error() const& {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  E&& error() && {
    assert(!ok());
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, E> v_;
};

// Status: success without a value, or an E.
struct Unit {};
template <class E>
using Status = Result<Unit, E>;

}  // namespace quicdial
