// Result<T, E>: a value or an error, never both. The core library reports
// every failure through one of these; it never throws across its interface.
#pragma once

#include <utility>
#include <variant>

namespace plotwick {

struct Unit {};

class Error;

// E defaults to the core library's Error (base/error.h); the I/O layer and the
// codec use narrower error types of their own.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // By reference, so that a value is moved once, straight into place.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}       // NOLINT(google-explicit-constructor)
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(const E& error) : v_(std::in_place_index<1>, error) {}       // NOLINT(google-explicit-constructor)
  Result(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace plotwick
