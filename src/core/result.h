// Error and Result<T>: the values every boundary of the station returns instead of throwing.
//
// An Error carries the station's outer message and, where there is one, the underlying
// cause. The display text shown to the operator is the outer message alone; logs and
// start-up failures show the whole chain through full_text().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct Error {
  std::string message;
  std::optional<std::string> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string why) : message(std::move(msg)), cause(std::move(why)) {}

  // Wraps this error under a new outer message; the old full text becomes the cause.
  Error wrap(std::string outer) const { return Error(std::move(outer), full_text()); }

  // "message: cause", or the message alone when there is no cause.
  std::string full_text() const { return cause ? message + ": " + *cause : message; }
};

// Holds either a value or an Error. Accessing the wrong side is a programming error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace qv
