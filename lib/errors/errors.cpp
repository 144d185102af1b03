/*
 * Builds error texts and codes by walking the cause chain from the outermost error inwards, and
 * turns errno values into such errors. Wrapping puts the old error behind a shared pointer to
 * const, so copies of an error share their causes.
 */
#include "lib/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace korvel {

std::string Error::What() const {
  std::string text = message_;
  for (const Error* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    // An empty message adds no stray ": ".
    if (cause->message_.empty()) continue;
    if (!text.empty()) text += ": ";
    text += cause->message_;
  }
  return text;
}

ErrorCode Error::Code() const {
  // The outermost known code wins over deeper ones.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != ErrorCode::kUnknown) return e->code_;
  }
  return ErrorCode::kUnknown;
}

Error Error::Wrapped(std::string context) const& {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

// Moves the old error into the chain instead of copying its text.
Error Error::Wrapped(std::string context) && {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string ErrnoText(int errnum) {
  // strerror gives glibc's capitalised sentences; the program's messages use the
  // lower-case words ("file exists"), so lower the first letter and keep the rest.
  std::string text = strerrordesc_np(errnum) != nullptr ? strerrordesc_np(errnum) : "";
  if (text.empty()) return fmt::format("errno {}", errnum);
  // A second capital marks an abbreviation: "RFS specific error" stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int errnum) {
  ErrorCode code = ErrorCode::kUnknown;
  if (errnum == ENOENT) code = ErrorCode::kNotFound;
  if (errnum == ETIMEDOUT) code = ErrorCode::kDeadlineExceeded;
  if (errnum == ECANCELED) code = ErrorCode::kCancelled;
  return Error(ErrnoText(errnum), code);
}

}  // namespace korvel
