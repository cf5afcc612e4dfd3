#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane {

/// A fixed error value: one message, compared by identity (the address of the
/// value), never by its text.
struct FixedError {
  std::string_view message;
};

/// An error returned beside a result. Empty means success. It is either one of
/// the fixed error values or an error with a message of its own (an operating
/// system or parser error).
class Error {
 public:
  Error() = default;
  Error(const FixedError& fixed) : fixed_(&fixed), message_(fixed.message), failed_(true) {}  // NOLINT: implicit by design

  static Error withMessage(std::string message) {
    Error error;
    error.message_ = std::move(message);
    error.failed_ = true;
    return error;
  }

  explicit operator bool() const { return failed_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] bool is(const FixedError& fixed) const { return fixed_ == &fixed; }

 private:
  const FixedError* fixed_ = nullptr;
  std::string message_;
  bool failed_ = false;
};

/// A value and the error that stands beside it; use with structured bindings:
/// `auto [config, err] = LoadConfig(path);`
template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace corvane
