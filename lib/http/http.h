// A small HTTP client over libcurl: one easy handle per request.
//
// TLS verification is on unless a request turns it off. Every request has a
// connect and a total time-out and ends early when its context is cancelled.
// Safe to call from any thread; requests share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Whole request, redirects included; 0 for none (then only the context
  // ends it).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Talk HTTP over this unix socket instead of TCP; the URL's host is then only
  // the Host header.
  std::string unix_socket;
  bool verify_tls = true;
  // Extra trust anchors (PEM file); empty for the system's.
  std::string ca_file;
  std::string user_agent;
  // Follows up to 10 redirects by the rules of FollowRedirect (redirect.h);
  // the callbacks and Response see only the final answer.
  bool follow_redirects = false;
  // Largest body kept in Response::body; a longer one fails the request.
  size_t max_body = 64u << 20;
  // When set, the body is handed here piece by piece instead of being kept;
  // an error aborts the transfer with that error.
  std::function<Status(std::string_view)> on_data;
  // Called once the status line and headers of the final response are in.
  std::function<void(long status, const Headers& headers)> on_headers;
  // The transfer ends as soon as the status line and headers of the final
  // response are in: the body is left unread (and Response::body empty),
  // so a body that never ends cannot hold the caller.
  bool headers_only = false;
  // Asked before each TCP connection with the address it goes to
  // ("192.0.2.1", "2001:db8::1"); a failure keeps the request off that
  // address (curl tries the next one) and is the request's error when no
  // address is left. Never asked for a unix socket.
  std::function<Status(const std::string& address)> check_address;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// Performs the request. Transport failures read like
// "Get \"https://host/path\": <cause>"; a cancelled context gives its error
// (code kCancelled or kDeadlineExceeded), a time-out kDeadlineExceeded.
// An HTTP error status is a Response, not an error.
Result<Response> Do(const task::Context& ctx, const Request& request);

// "GET" -> "Get", as the error texts spell the method.
std::string MethodWord(std::string_view method);

}  // namespace korvel::http
