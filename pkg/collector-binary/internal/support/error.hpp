#pragma once
// Errors are values: a message, and the error it wraps (if any). Wrapping puts
// context in front ("failed to download: exit status 22") and keeps the cause,
// so the entry can print the whole chain in one line and a caller can still
// look at the cause on its own.
//
// An error may also carry a hint: one line of what to do, for a failure whose
// cause is known ("/etc is on a read-only file system..."). The hint is never
// part of the message, so the chain of causes reads the same with or without
// one, and it stays with its error when later context wraps it.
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

  // The same error, with `hint` as its line of what to do.
  Error WithHint(std::string hint) && {
    hint_ = std::move(hint);
    return std::move(*this);
  }
  // The hint of this error or, without one, of the nearest cause that has
  // one; empty when none has.
  const std::string& Hint() const noexcept {
    if (!hint_.empty() || !cause_) return hint_;
    return cause_->Hint();
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string hint_;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error(context, std::move(cause)));
}

// The error of a failed step on its way up, for TRY and TRY_ASSIGN below:
// called with no context it goes up unchanged, with one it is wrapped.
struct PropagatedError {
  Error cause;
  std::unexpected<Error> operator()() && { return std::unexpected<Error>(std::move(cause)); }
  std::unexpected<Error> operator()(std::string_view context) && {
    return std::unexpected<Error>(Error(context, std::move(cause)));
  }
};

// The operating system's text for an errno value, in the lower-case form the
// rest of our messages use ("no such file or directory").
std::string ErrnoText(int error_number);
// An error for a failed system call on a path: "open /etc/x: permission denied".
Error PathError(std::string_view operation, std::string_view path, int error_number);

}  // namespace orvane

// Error propagation in one line, as most steps end the function on failure:
//   TRY(step());                              the error goes up unchanged
//   TRY(step(), "failed to step");            ... wrapped: "failed to step: <cause>"
//   TRY_ASSIGN(auto text, read(), "failed to read");   binds the value, or returns
// The expression is evaluated once. The context is only built on failure.
#define ORVANE_TRY_JOIN2(a, b) a##b
#define ORVANE_TRY_JOIN(a, b) ORVANE_TRY_JOIN2(a, b)
#define TRY(expression, ...)                                                         \
  do {                                                                               \
    if (auto try_result_ = (expression); !try_result_)                               \
      return ::orvane::PropagatedError{std::move(try_result_).error()}(__VA_ARGS__); \
  } while (false)
#define TRY_ASSIGN(target, expression, ...) \
  TRY_ASSIGN_IMPL(ORVANE_TRY_JOIN(try_result_, __LINE__), target, expression, __VA_ARGS__)
#define TRY_ASSIGN_IMPL(result, target, expression, ...)                                 \
  auto result = (expression);                                                            \
  if (!result) return ::orvane::PropagatedError{std::move(result).error()}(__VA_ARGS__); \
  target = std::move(*result)
