/*
 * Decodes JSON request bodies into typed records by means of tables. Each public decoder owns a
 * table that pairs a key with a function storing a checked value into one field, and passes it to
 * the shared decode loop. That loop parses the body, walks its keys in order and runs the matching
 * store function. The first failure ends the decoding with an error, and the caller then gets no
 * partly filled record.
 */
#include "engine/api/request_records.h"

#include <strings.h>

#include <functional>
#include <limits>

#include "lib/json/json.h"

namespace korvel::engine::api {
namespace {

using Json = json::OrderedJson;

// One member of a record: its key and how a JSON value is stored into it.
template <class Record>
struct Member {
  // Only the pointer is kept, here and in the store functions, so the text must live as long as
  // the table. The string literals in the tables below do.
  const char* key;
  std::function<Status(const Json&, Record&)> store;
};

// The message names the key as the table spells it and what was expected, but never the value
// received, which may be a secret.
Error MemberError(const char* key, const char* want) { return Errorf("member \"{}\": want {}", key, want); }

// Null leaves the field as it is. After {"id": "a", "ID": null} the id is still "a", whereas the
// list and object kinds are emptied by a later null.
template <class Record>
Member<Record> String(const char* key, std::string Record::*field) {
  return {key, [key, field](const Json& value, Record& record) -> Status {
            if (value.is_null()) return {};
            if (!value.is_string()) return Fail(MemberError(key, "a string"));
            record.*field = value.get<std::string>();
            return {};
          }};
}

// Only true and false are accepted; a text such as "yes" is an error and is not converted.
template <class Record>
Member<Record> Bool(const char* key, bool Record::*field) {
  return {key, [key, field](const Json& value, Record& record) -> Status {
            if (value.is_null()) return {};
            if (!value.is_boolean()) return Fail(MemberError(key, "a boolean"));
            record.*field = value.get<bool>();
            return {};
          }};
}

template <class Record>
Member<Record> Int(const char* key, int Record::*field) {
  return {key, [key, field](const Json& value, Record& record) -> Status {
            if (value.is_null()) return {};
            // Unsigned values are tested first and compared as uint64_t, because one above the
            // int64_t limit would turn negative in the signed path and be judged wrongly.
            if (value.is_number_unsigned()) {
              if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                return Fail(MemberError(key, "an integer in range"));
              }
              record.*field = static_cast<int>(value.get<uint64_t>());
              return {};
            }
            // Fractions such as 1280.5 and numbers sent as text stop here. What goes on is a
            // signed integer, which still has to fit an int at both ends.
            if (!value.is_number_integer()) return Fail(MemberError(key, "an integer"));
            int64_t number = value.get<int64_t>();
            if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
              return Fail(MemberError(key, "an integer in range"));
            }
            record.*field = static_cast<int>(number);
            return {};
          }};
}

template <class Record>
Member<Record> Strings(const char* key, std::vector<std::string> Record::*field) {
  return {key, [key, field](const Json& value, Record& record) -> Status {
            if (value.is_null()) {
              (record.*field).clear();
              return {};
            }
            if (!value.is_array()) return Fail(MemberError(key, "a list of strings"));
            // The list is built aside and moved in at the end, so a bad item leaves the field
            // untouched.
            std::vector<std::string> list;
            for (const Json& item : value) {
              if (item.is_null()) {
                list.emplace_back();
              } else if (item.is_string()) {
                list.push_back(item.get<std::string>());
              } else {
                return Fail(MemberError(key, "a list of strings"));
              }
            }
            record.*field = std::move(list);
            return {};
          }};
}

// The value is kept as JSON without looking inside. Null resets the optional, so to the caller
// null and a missing key look the same, while {} counts as present.
template <class Record>
Member<Record> Object(const char* key, std::optional<nlohmann::json> Record::*field) {
  return {key, [key, field](const Json& value, Record& record) -> Status {
            if (value.is_null()) {
              (record.*field).reset();
              return {};
            }
            if (!value.is_object()) return Fail(MemberError(key, "an object"));
            // This converts from the ordered JSON type to the default one, which sorts its keys,
            // so the sender's key order is not kept.
            record.*field = nlohmann::json(value);
            return {};
          }};
}

Result<Json> ParseBody(std::string_view body) {
  // An empty body is the decoder's end of input, as a stream decoder words it.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Failf("EOF");
  return json::Parse(body);
}

template <class Record>
Result<Record> Decode(std::string_view body, const std::vector<Member<Record>>& members) {
  Result<Json> value = ParseBody(body);
  if (!value) return Fail(value.error());
  Record record;
  // A null body counts as an object without keys and gives the record's defaults.
  if (value->is_null()) return record;
  if (!value->is_object()) return Failf("want a JSON object");
  // Keys are visited in the order the parsed object holds them, so of two spellings of one member
  // the later value overwrites the earlier.
  for (const auto& [key, item] : value->items()) {
    for (const Member<Record>& member : members) {
      // Case is ignored, so "Mtu" fills the member listed as "mtu". Two table keys that differ
      // only in case would clash, and the second would never be reached.
      if (strcasecmp(key.c_str(), member.key) != 0) continue;
      if (Status stored = member.store(item, record); !stored) return Fail(stored.error());
      // One key fills at most one member. A key that matches none runs through the loop without
      // effect, so unknown keys are ignored.
      break;
    }
  }
  return record;
}

}  // namespace

Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body) {
  using R = ConnectionRequest;
  // The table is built on the first call, which C++ makes safe between threads, and is only read
  // afterwards. A new field needs a row here, or its key is silently ignored. No row is required
  // to appear in the body, so missing members keep their defaults.
  static const std::vector<Member<R>> kMembers = {
      String<R>("id", &R::ID),
      String<R>("secret", &R::Secret),
      String<R>("endpoint", &R::Endpoint),
      String<R>("userToken", &R::UserToken),
      Int<R>("mtu", &R::MTU),
      String<R>("dns", &R::DNS),
      String<R>("dnsProxyIP", &R::DNSProxyIP),
      Strings<R>("upstreamDNS", &R::UpstreamDNS),
      String<R>("interfaceName", &R::InterfaceName),
      Bool<R>("holepunch", &R::Holepunch),
      Bool<R>("forceRelay", &R::ForceRelay),
      String<R>("pingInterval", &R::PingInterval),
      String<R>("pingTimeout", &R::PingTimeout),
      Strings<R>("matchDomains", &R::MatchDomains),
      Object<R>("fingerprint", &R::Fingerprint),
      Object<R>("postures", &R::Postures),
  };
  return Decode(body, kMembers);
}

Result<MetadataChangeRequest> DecodeMetadataChangeRequest(std::string_view body) {
  using R = MetadataChangeRequest;
  // Both members are optional objects, so {} decodes well and leaves both unset.
  static const std::vector<Member<R>> kMembers = {
      Object<R>("fingerprint", &R::Fingerprint),
      Object<R>("postures", &R::Postures),
  };
  return Decode(body, kMembers);
}

Result<JITConnectionRequest> DecodeJITConnectionRequest(std::string_view body) {
  using R = JITConnectionRequest;
  // Neither key is demanded here; a body with only a site leaves the resource at its default.
  static const std::vector<Member<R>> kMembers = {String<R>("site", &R::Site), String<R>("resource", &R::Resource)};
  return Decode(body, kMembers);
}

Result<PowerModeRequest> DecodePowerModeRequest(std::string_view body) {
  using R = PowerModeRequest;
  // Any text passes as the mode, and a missing key leaves the default, so the value is still
  // unchecked when the caller gets it.
  static const std::vector<Member<R>> kMembers = {String<R>("mode", &R::Mode)};
  return Decode(body, kMembers);
}

Result<UserTokenRequest> DecodeUserTokenRequest(std::string_view body) {
  using R = UserTokenRequest;
  // A body without the token decodes without an error and leaves the field at its default, so
  // success does not mean a token was sent.
  static const std::vector<Member<R>> kMembers = {String<R>("userToken", &R::UserToken)};
  return Decode(body, kMembers);
}

}  // namespace korvel::engine::api
