/*
 * Turns the body text into a ConnectionRequest in two stages: the text is parsed into a JSON
 * value, then tables that pair each key with a small decoder walk that value and write straight
 * into the record's members. The metadata object has a table of its own, run from within the outer
 * one. An error in either stage is returned in place of the record, so a half-filled one never
 * reaches the caller.
 */
#include "cli/internal/authdaemon/connection_request.h"

#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::cli::authdaemon {

Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body) {
  using jsondecode::Location;
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  ConnectionRequest request;
  ConnectionMetadata& metadata = request.metadata;
  // The returned decoder keeps a reference to the vector, which is safe because the record
  // outlives both Object calls.
  auto strings = [](std::vector<std::string>& out) {
    return [&out](auto& v, auto& at) { return jsondecode::List(v, at, out, jsondecode::StringItem); };
  };
  // The metadata's fields are named from its own record, not from the path.
  auto decode_metadata = [&](auto& v, auto&) {
    return jsondecode::Object(
        v, Location{},
        {
            {"sudoMode", [&](auto& x, auto& at) { return jsondecode::String(x, at, metadata.sudo_mode); }},
            {"sudoCommands", strings(metadata.sudo_commands)},
            {"homedir", [&](auto& x, auto& at) { return jsondecode::Bool(x, at, metadata.homedir); }},
            {"groups", strings(metadata.groups)},
        });
  };
  auto decoded = jsondecode::Object(
      *parsed, Location{},
      {
          {"caCert", [&](auto& x, auto& at) { return jsondecode::String(x, at, request.ca_cert); }},
          {"niceId", [&](auto& x, auto& at) { return jsondecode::String(x, at, request.nice_id); }},
          {"username", [&](auto& x, auto& at) { return jsondecode::String(x, at, request.username); }},
          {"metadata", decode_metadata},
      });
  if (!decoded) return Fail(decoded.error());
  return request;
}

}  // namespace korvel::cli::authdaemon
