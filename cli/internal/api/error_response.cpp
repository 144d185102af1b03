/*
 * Turns a refused portal reply into an error value. CreateErrorResponse merges the envelope with
 * the HTTP status into one message and one status, and ToError makes the Error from them. The
 * status is settled before the message, because the choice of a default text depends on it.
 */
#include "cli/internal/api/error_response.h"

#include <fmt/format.h>

#include "cli/internal/api/records.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::api {

std::string ErrorResponse::Text() const {
  if (Message.empty()) return fmt::format("API error code {}", Status);
  return Message;
}

Error ErrorResponse::ToError() const {
  const bool unauthorized = Status == 401 || Status == 403;
  // The portal's text ends up in our error lines: a line feed of its own
  // would print a line that looks like ours.
  return Error(text::EscapeControls(Text()), unauthorized ? ErrorCode::kUnauthorized : ErrorCode::kUnknown);
}

std::string GetDefaultErrorMessage(int64_t code) {
  switch (code) {
    case 400: return "Bad request. Try again later.";
    case 401:
    case 403: return "Unauthorized. Try logging in again.";
    case 404: return "Not found. Try again later.";
    case 429: return "Rate limit exceeded. Try again later.";
    case 500: return "Internal server error. Try again later.";
    default: return "An error occurred. Try again later.";
  }
}

bool IsGenericAuthMessage(std::string_view text) {
  const std::string word = text::ToLowerAscii(text::TrimSpace(text));
  return word == "unauthorized" || word == "forbidden" || word == "unauthenticated";
}

ErrorResponse CreateErrorResponse(const APIResponse& envelope, long http_status,
                                  const std::function<std::string(int64_t)>& default_text) {
  ErrorResponse out;
  out.Message = envelope.Message;
  // A non-zero envelope code wins: code 403 in a 200 reply gives 403, while code 0 in a 502 reply
  // gives 502.
  out.Status = envelope.Code != 0 ? envelope.Code : http_status;
  // An empty std::function throws when called, so without default_text the message stays as the
  // portal sent it, even when empty.
  if (default_text) {
    if (out.Message.empty()) {
      out.Message = default_text(out.Status);
    } else if ((out.Status == 401 || out.Status == 403) && IsGenericAuthMessage(out.Message)) {
      // " Forbidden " under 403 is replaced here; "Token expired" under 403, or "Forbidden" under
      // 500, is kept.
      out.Message = default_text(out.Status);
    }
  }
  return out;
}

}  // namespace korvel::cli::api
