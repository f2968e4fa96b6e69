#pragma once
// Errors as values: a message, an optional sentinel identity and the error it wraps.
// Wrapping adds a context prefix ("register with control plane: " + cause) and keeps the
// cause, so a sentinel can still be recognised through any number of wraps.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace cv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel has an identity of its own; `is` compares identities, never texts.
  static Error sentinel(std::string message);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // "prefix: message", keeping this error as the cause.
  Error wrap(std::string_view prefix) const;
  // An error with a text of its own that keeps `cause` for identity matching
  // (like formatting with %w in the middle of a text).
  static Error withCause(std::string message, const Error& cause);

  // True when this error or any error it wraps has the sentinel's identity.
  bool is(const Error& sentinel) const;
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const int> identity_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that took its place. The compiler refuses a call whose Result is
// dropped (`-Werror=unused-result`): a failure is handled, passed on, or discarded with a
// visible `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(cause.wrap(prefix));
}
inline Status ok() { return {}; }

}  // namespace cv
