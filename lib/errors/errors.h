// Error values with context and a cause chain, and Result<T>.
//
// Every fallible operation returns Result<T> (std::expected<T, Error>).
// Layers wrap the error they got with what they were doing:
//   Wrap(err, "failed to add route") reads "failed to add route: <cause>".
// A small Code travels along the chain for the few cases callers test.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvel {

enum class ErrorCode {
  kUnknown = 0,
  kCancelled,         // the context was cancelled
  kDeadlineExceeded,  // a deadline or time-out passed
  kNotFound,          // the thing asked for does not exist
  kUnauthorized,      // credentials missing, expired or refused
  kClosed,            // the object was closed before or during the call
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  // This error's own text, without its causes.
  const std::string& Message() const { return message_; }
  // The whole chain: "message: cause: cause of cause".
  std::string What() const;
  // The first code in the chain that is not kUnknown.
  ErrorCode Code() const;
  bool Is(ErrorCode code) const { return Code() == code; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // Returns a new error whose own message is `context` and whose cause is *this.
  Error Wrapped(std::string context) const&;
  Error Wrapped(std::string context) &&;

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Error MakeError(std::string message, ErrorCode code = ErrorCode::kUnknown) {
  return Error(std::move(message), code);
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause".
inline Error Wrap(Error cause, std::string context) { return std::move(cause).Wrapped(std::move(context)); }

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::move(cause).Wrapped(fmt::format(format, std::forward<Args>(args)...));
}

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

// The error for a failed system call: the lower-case errno word ("file exists",
// "no such file or directory"), with ErrorCode::kNotFound for ENOENT.
Error ErrnoError(int errnum);
// The lower-case errno word of errnum, as the messages of the program spell it.
std::string ErrnoText(int errnum);

}  // namespace korvel

template <>
struct fmt::formatter<korvel::Error> : fmt::formatter<std::string_view> {
  auto format(const korvel::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.What(), ctx);
  }
};
