#include "cli/internal/authdaemon/connection_request.h"

#include <functional>

#include "lib/json/json.h"
#include "lib/text/strings.h"

namespace korvel::cli::authdaemon {

namespace {

using json::OrderedJson;

Error TypeError(const OrderedJson& value, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", json::KindName(value), field, type);
}

Status DecodeString(const OrderedJson& value, std::string& out, std::string_view field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeError(value, field, "string"));
  out = value.get<std::string>();
  return {};
}

Status DecodeBool(const OrderedJson& value, bool& out, std::string_view field) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Fail(TypeError(value, field, "bool"));
  out = value.get<bool>();
  return {};
}

Status DecodeStrings(const OrderedJson& value, std::vector<std::string>& out, std::string_view field) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) return Fail(TypeError(value, field, "[]string"));
  std::vector<std::string> list;
  for (const OrderedJson& element : value) {
    std::string item;
    if (auto st = DecodeString(element, item, field); !st) return st;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return {};
}

struct Field {
  std::string_view key;
  std::function<Status(const OrderedJson&)> decode;
};

// Each field takes the member with its exact key, else the first whose key
// matches in another letter case.
Status DecodeObject(const OrderedJson& object, std::string_view type, const std::vector<Field>& fields) {
  if (object.is_null()) return {};
  if (!object.is_object())
    return Failf("json: cannot unmarshal {} into Go value of type {}", json::KindName(object), type);
  for (const Field& field : fields) {
    const OrderedJson* match = nullptr;
    if (auto it = object.find(std::string(field.key)); it != object.end()) {
      match = &*it;
    } else {
      std::string lowered = text::ToLowerAscii(field.key);
      for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
        if (text::ToLowerAscii(it2.key()) == lowered) {
          match = &*it2;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto st = field.decode(*match); !st) return st;
  }
  return {};
}

}  // namespace

Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  ConnectionRequest request;
  ConnectionMetadata& metadata = request.metadata;
  auto decode_metadata = [&metadata](const OrderedJson& value) {
    return DecodeObject(
        value, "authdaemon.ConnectionMetadata",
        {
            {"sudoMode",
             [&](const OrderedJson& v) { return DecodeString(v, metadata.sudo_mode, "ConnectionMetadata.sudoMode"); }},
            {"sudoCommands",
             [&](const OrderedJson& v) {
               return DecodeStrings(v, metadata.sudo_commands, "ConnectionMetadata.sudoCommands");
             }},
            {"homedir",
             [&](const OrderedJson& v) { return DecodeBool(v, metadata.homedir, "ConnectionMetadata.homedir"); }},
            {"groups",
             [&](const OrderedJson& v) { return DecodeStrings(v, metadata.groups, "ConnectionMetadata.groups"); }},
        });
  };
  auto decoded = DecodeObject(
      *parsed, "authdaemon.ConnectionRequest",
      {
          {"caCert",
           [&](const OrderedJson& v) { return DecodeString(v, request.ca_cert, "ConnectionRequest.caCert"); }},
          {"niceId",
           [&](const OrderedJson& v) { return DecodeString(v, request.nice_id, "ConnectionRequest.niceId"); }},
          {"username",
           [&](const OrderedJson& v) { return DecodeString(v, request.username, "ConnectionRequest.username"); }},
          {"metadata", decode_metadata},
      });
  if (!decoded) return Fail(decoded.error());
  return request;
}

}  // namespace korvel::cli::authdaemon
