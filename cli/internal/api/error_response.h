// The error of a portal call that the server refused, and its default texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::api {

struct APIResponse;

struct ErrorResponse {
  std::string Message;  // "message": the text shown to the user
  int64_t Status = 0;   // "status": the envelope's code, or the HTTP status when it is 0
  std::string Stack;    // "stack": never filled by the client

  // Message, or "API error code <Status>" when it is empty.
  std::string Text() const;
  // The error value callers get: Text() with control characters escaped
  // (text::EscapeControls), with ErrorCode::kUnauthorized for 401 and 403.
  Error ToError() const;
};

// The default text of a status: "Bad request. Try again later." for 400, ...
std::string GetDefaultErrorMessage(int64_t code);
// "Unauthorized", "Forbidden" or "Unauthenticated", trimmed, in any case.
bool IsGenericAuthMessage(std::string_view text);

// The envelope's message and code (the HTTP status when the code is 0); with
// default_text, an empty message, or a generic one under 401 or 403, becomes
// the default text of the status.
ErrorResponse CreateErrorResponse(const APIResponse& envelope, long http_status,
                                  const std::function<std::string(int64_t)>& default_text);

}  // namespace korvel::cli::api
