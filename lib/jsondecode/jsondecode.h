// Decoding parsed JSON into records with Go's encoding/json rules, so outside
// data of the wrong shape gives an error value instead of an exception:
//
//   - a key matches its field exactly or, failing that, in any ASCII letter
//     case; unknown keys are ignored;
//   - null leaves a string, number, boolean or record unchanged and empties an
//     optional, a list or a map;
//   - a value of the wrong kind is an error worded as Go words it:
//     "json: cannot unmarshal number into Go struct field Account.accounts.userId of type string".
//
// Usage, for a record with two members:
//
//   Status DecodeRelay(const OrderedJson& value, const Location& at, RelayInfo& out) {
//     return jsondecode::Object(value, at, "api.RelayInfo", "RelayInfo", {
//         {"id", [&](auto& v, auto& loc) { return jsondecode::Int64(v, loc, out.Id); }},
//         {"name", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.Name); }},
//     });
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::jsondecode {

using json::OrderedJson;

// Where a value sits: the innermost record's type name and the dotted key path
// from the document's root. Both empty for the document itself.
struct Location {
  std::string struct_name;
  std::string path;
};

// "json: cannot unmarshal <kind> into Go struct field <struct>.<path> of type
// <type>", or "... into Go value of type <type>" at the document's root.
Error TypeError(const OrderedJson& value, const Location& at, std::string_view go_type);

// go_type names the target in errors, for a named string type ("logger.LogLevel").
Status String(const OrderedJson& value, const Location& at, std::string& out, std::string_view go_type = "string");
Status Bool(const OrderedJson& value, const Location& at, bool& out);
// Integer literals only: 1.5 or 1e3 is "cannot unmarshal number 1.5 ...".
// go_type names the target in errors (Go's int is 64 bits here too).
Status Int64(const OrderedJson& value, const Location& at, int64_t& out, std::string_view go_type = "int64");
Status Uint16(const OrderedJson& value, const Location& at, uint16_t& out);
// Any JSON number, as Go reads one into a float64.
Status Float64(const OrderedJson& value, const Location& at, double& out);
// Any value, kept as it is (Go's json.RawMessage); null empties it.
Status Raw(const OrderedJson& value, const Location& at, std::optional<OrderedJson>& out);

using Decode = std::function<Status(const OrderedJson& value, const Location& at)>;

struct Field {
  std::string_view key;
  Decode decode;
};

// A record: null leaves it as it is; anything but an object is a type error
// naming go_type; each member is decoded by its field, at a location inside
// struct_name. Decoding stops at the first error.
Status Object(const OrderedJson& value, const Location& at, std::string_view go_type, std::string_view struct_name,
              const std::vector<Field>& fields);

// An optional record or value: null empties it, anything else is decoded into
// a fresh T (so absent members keep T's defaults).
template <class T, class F>
Status Optional(const OrderedJson& value, const Location& at, std::optional<T>& out, F decode) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto st = decode(value, at, item); !st) return st;
  out = std::move(item);
  return {};
}

// A list; go_type names the list type for the error ("[]string").
template <class T, class F>
Status List(const OrderedJson& value, const Location& at, std::string_view go_type, std::vector<T>& out,
            F decode) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) return Fail(TypeError(value, at, go_type));
  std::vector<T> items;
  for (const OrderedJson& element : value) {
    T item{};
    if (auto st = decode(element, at, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A map keyed by text; go_type names the map type for the error.
template <class T, class F>
Status Map(const OrderedJson& value, const Location& at, std::string_view go_type,
           std::map<std::string, T>& out, F decode) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_object()) return Fail(TypeError(value, at, go_type));
  for (auto it = value.begin(); it != value.end(); ++it) {
    T item{};
    if (auto st = decode(it.value(), at, item); !st) return st;
    out[it.key()] = std::move(item);
  }
  return {};
}

// The leaf decoders in the shape List, Map and Optional take.
inline Status StringItem(const OrderedJson& v, const Location& at, std::string& out) { return String(v, at, out); }
inline Status Int64Item(const OrderedJson& v, const Location& at, int64_t& out) { return Int64(v, at, out); }

}  // namespace korvel::jsondecode
