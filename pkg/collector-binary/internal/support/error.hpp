#pragma once
// Errors are values: a message, and the error it wraps (if any). Wrapping puts
// context in front ("failed to download: exit status 22") and keeps the cause,
// so the entry can print the whole chain in one line and tests can look at the
// innermost cause.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string_view context, Error cause)
      : message_(std::string(context) + ": " + cause.message_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const noexcept { return message_; }
  // The wrapped error, or nullptr for an error that wraps nothing.
  const Error* Cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this error when it wraps nothing).
  const Error& Root() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error(context, std::move(cause)));
}

// The operating system's text for an errno value, in the lower-case form the
// rest of our messages use ("no such file or directory").
std::string ErrnoText(int error_number);
// An error for a failed system call on a path: "open /etc/x: permission denied".
Error PathError(std::string_view operation, std::string_view path, int error_number);

}  // namespace orvane
