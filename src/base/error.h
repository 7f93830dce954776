// Errors are values with a plain-text message, as every operation of the daemon
// reports them; there are no numeric codes. A default-constructed Error means success.
#pragma once

#include <string>
#include <utility>

namespace ordaline {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this value carries a failure.
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  // Wraps the message with a prefix, as "line %d: %w" does: prefix + message.
  Error wrap(const std::string& prefix) const { return Error(prefix + message_); }

 private:
  bool failed_ = false;
  std::string message_;
};

// A value or the error that prevented it.
template <class T>
struct Result {
  T value{};
  Error err;

  static Result fail(Error e) { return Result{T{}, std::move(e)}; }
  static Result fail(std::string message) { return Result{T{}, Error(std::move(message))}; }
};

}  // namespace ordaline
