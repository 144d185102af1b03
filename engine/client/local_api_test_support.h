// Requests to the engine's local API over its unix socket, as the commands
// send them.
#pragma once

#include <string>

#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/task/context.h"

namespace korvel::engine::client {

struct LocalAPIReply {
  long status = 0;
  nlohmann::json body;  // the text as a string when the reply is not JSON
};

// Status 0 and the error text as the body when the request itself failed.
inline LocalAPIReply CallLocalAPI(const std::string& socket, const std::string& method, const std::string& path,
                                  const nlohmann::json& body = nullptr) {
  http::Request request{.method = method,
                        .url = "http://localhost" + path,
                        .body = body.is_null() ? "" : body.dump(),
                        .timeout = std::chrono::seconds(5),
                        .unix_socket = socket};
  if (!body.is_null()) request.headers = {{"Content-Type", "application/json"}};
  Result<http::Response> reply = http::Do(task::Context::Background(), request);
  if (!reply) return {0, reply.error().What()};
  nlohmann::json parsed = nlohmann::json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  return {reply->status, parsed.is_discarded() ? nlohmann::json(reply->body) : parsed};
}

}  // namespace korvel::engine::client
