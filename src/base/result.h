// Result<T>: either a value or one error, whose message is exactly what the
// page will show and whose kind says what went wrong for the few callers that
// must branch on it. Every fallible operation returns one; no exception
// crosses a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What went wrong, where a caller must tell it apart: set once, where the
// outside text (an engine's answer) comes in, so that no caller matches a
// message that may be reworded. Most errors are Other.
enum class ErrorKind {
  Other,
  NotFound,      // the thing asked for does not exist (the engine's "no such ...")
  PortConflict,  // a port the command needed is taken
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

inline Error err(std::string message, ErrorKind kind = ErrorKind::Other) { return Error{std::move(message), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  ErrorKind error_kind() const { assert(!ok()); return std::get<1>(v_).kind; }
  Error take_error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return error_.message; }
  ErrorKind error_kind() const { assert(failed_); return error_.kind; }
  Error take_error() const { return error_; }

 private:
  bool failed_ = false;
  Error error_;
};

using Status = Result<void>;

}  // namespace base
