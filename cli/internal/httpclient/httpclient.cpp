/*
 * Turns a list of options into a Client and sends requests through it. New applies the options in
 * order to a default ClientConfig, then keeps just the time-out and the finished user agent text.
 * Do adjusts a copy of each request and hands it to http::Do.
 */
#include "cli/internal/httpclient/httpclient.h"

#include <fmt/format.h>

#include "cli/internal/version/version.h"
#include "lib/text/strings.h"

namespace korvel::cli::httpclient {

Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ClientConfig& c) { c.timeout = timeout; };
}

// Appends, so repeated options add up, while a repeated WithTimeout replaces the earlier value.
Option WithExtra(std::vector<std::string> extra) {
  return [extra = std::move(extra)](ClientConfig& c) { c.extra.insert(c.extra.end(), extra.begin(), extra.end()); };
}

std::string BuildUserAgent(std::string_view agent_name, const std::vector<std::string>& extra) {
  std::string name(text::TrimSpace(agent_name));
  if (name.empty()) name = "korvel-cli";
  std::string comments = "linux; amd64";
  for (const auto& e : extra) {
    auto trimmed = text::TrimSpace(e);
    if (!trimmed.empty()) comments += fmt::format("; {}", trimmed);
  }
  return fmt::format("{}/{} ({})", name, version::kVersion, comments);
}

Client New(const std::vector<Option>& options) {
  ClientConfig config;
  for (const auto& option : options) option(config);
  return Client(config.timeout, BuildUserAgent(config.agent_name, config.extra));
}

Result<http::Response> Client::Do(const task::Context& ctx, const http::Request& request) const {
  http::Request copy = request;
  // Replaces whatever time-out the caller put in the request.
  copy.timeout = timeout_;
  copy.follow_redirects = true;
  bool has_agent = false;
  // Names are compared in lower case. A blank header is erased, so it cannot travel beside the
  // stamped agent.
  std::erase_if(copy.headers, [&](const auto& header) {
    if (text::ToLowerAscii(header.first) != "user-agent") return false;
    if (!header.second.empty()) has_agent = true;
    return header.second.empty();  // an empty value counts as none
  });
  if (!has_agent) copy.user_agent = user_agent_;
  return http::Do(ctx, copy);
}

}  // namespace korvel::cli::httpclient
