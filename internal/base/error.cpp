/*
 * Builds errors whose text is finished at creation, while a shared chain of causes behind them
 * keeps the numeric codes. code() and Is() walk that chain from the outermost error inward.
 */
#include "internal/base/error.h"

#include <cstring>

namespace base {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message());
  // The wrapper's own code stays 0, so code() goes on to the cause: a wrapped ENOENT still reports
  // ENOENT.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  if (!path.empty()) {
    m += ' ';
    m += path;
  }
  m += ": ";
  m += std::strerror(err);
  return Error(std::move(m), err);
}

Error Error::Errno(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err), err);
}

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

bool Error::Is(int c) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Unlike code(), this also looks past the first non-zero code.
    if (e->code_ == c) return true;
  }
  return false;
}

}  // namespace base
