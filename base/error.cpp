/*
 * Errors are immutable values linked through shared pointers: wrapping copies the current error
 * into a new cause node, and matching walks those nodes comparing the address of the sentinel's
 * allocation.
 */
#include "base/error.hpp"

namespace cv {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::wrap(std::string_view prefix) const {
  Error e(std::string(prefix) + ": " + message_);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(const Error& sentinel) const {
  // Two null identities compare equal, so without this check any plain error would match another.
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

}  // namespace cv
