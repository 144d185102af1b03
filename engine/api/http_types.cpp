/*
 * Builds the reply values the routes return and picks single items out of queries and replies.
 * Acknowledgements go through the JSON reply, errors are plain text, and both kinds of body end in
 * a line feed.
 */
#include "engine/api/http_types.h"

#include <strings.h>

#include "engine/api/status_records.h"
#include "lib/http/query.h"
#include "lib/json/json.h"

namespace korvel::engine::api {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because strncasecmp over name.size() characters would also
    // accept a longer key that merely starts with the name.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return "";
}

std::string QueryValue(std::string_view query, std::string_view key) {
  auto values = korvel::http::ParseQuery(query);
  auto found = values.find(std::string(key));
  // A key sent with an empty value gives the same "" as an absent key.
  return found == values.end() || found->second.empty() ? "" : found->second.front();
}

HttpResponse JSONReply(int status, const json::OrderedJson& value) {
  return {status, {{"Content-Type", "application/json"}}, Dump(value) + "\n"};
}

HttpResponse AcknowledgementReply(int status, const std::string& text) {
  return JSONReply(status, Acknowledgement(text));
}

HttpResponse ErrorReply(int status, const std::string& message) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, message + "\n"};
}

}  // namespace korvel::engine::api
