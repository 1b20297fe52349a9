// Errors are values: a message and, when the error wraps another, the cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : msg_(std::move(message)), code_(code) {}

  // "prefix: cause" with the cause kept, like a wrapped error.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A message of our own that keeps `cause` without repeating its text.
  static Error WithCause(std::string message, const Error& cause);
  // "op path: strerror(err)", with errno kept as the code.
  static Error Sys(std::string_view op, std::string_view path, int err);
  // "what: strerror(err)".
  static Error Errno(std::string_view what, int err);

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  // errno value (or another code) of this error or of the first cause that has one.
  int code() const;
  bool Is(int code) const;

 private:
  std::string msg_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace base
