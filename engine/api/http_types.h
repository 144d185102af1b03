// Plain HTTP request and reply values between the server and the routes, so
// the routes know nothing of the HTTP library.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json_fwd.h"

namespace korvel::engine::api {

// Who is on the other end of a connection.
struct PeerIdentity {
  bool unix_socket = false;
  std::optional<uid_t> uid;  // from SO_PEERCRED on the unix socket
};

struct HttpRequest {
  std::string method;  // "GET", as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", still encoded
  std::string authorization;
  std::string body;
  PeerIdentity peer;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// The first value of `key` in an encoded query, decoded as Go's URL query
// (a malformed pair is dropped); "" when absent.
std::string QueryValue(std::string_view query, std::string_view key);

// "application/json", the value and a line feed.
HttpResponse JSONReply(int status, const json::OrderedJson& value);
// {"status": text} as a JSON reply.
HttpResponse AcknowledgementReply(int status, const std::string& text);
// "text/plain; charset=utf-8", the message and a line feed.
HttpResponse ErrorReply(int status, const std::string& message);

}  // namespace korvel::engine::api
