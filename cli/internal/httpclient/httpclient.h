// The outbound HTTP clients of the command-line program (portal, login
// exchange, self-update): a total time-out per request and one user agent
// stamped on every request that carries none of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/http/http.h"

namespace korvel::cli::httpclient {

struct ClientConfig {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string agent_name = "korvel-cli";
  std::vector<std::string> extra;
};

using Option = std::function<void(ClientConfig&)>;

// Zero means no limit (the value is kept as given).
Option WithTimeout(std::chrono::milliseconds timeout);
// Appends further comments inside the user agent's parentheses.
Option WithExtra(std::vector<std::string> extra);

// "korvel-cli/1.5.2 (linux; amd64[; extra...])": a blank name becomes
// "korvel-cli"; extras are trimmed and empty ones dropped.
std::string BuildUserAgent(std::string_view agent_name, const std::vector<std::string>& extra);

class Client {
 public:
  // Sends a copy of the request with the client's time-out and, unless it has
  // a non-empty User-Agent header, the client's user agent; redirects are
  // followed (lib/http's rules).
  Result<http::Response> Do(const task::Context& ctx, const http::Request& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::string& user_agent() const { return user_agent_; }

 private:
  friend Client New(const std::vector<Option>& options);
  Client(std::chrono::milliseconds timeout, std::string user_agent)
      : timeout_(timeout), user_agent_(std::move(user_agent)) {}
  std::chrono::milliseconds timeout_;
  std::string user_agent_;
};

Client New(const std::vector<Option>& options = {});

}  // namespace korvel::cli::httpclient
