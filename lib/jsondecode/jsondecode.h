// Decoding parsed JSON into records with Go's encoding/json rules, so outside
// data of the wrong shape gives an error value instead of an exception:
//
//   - a key matches its field exactly or, failing that, in any ASCII letter
//     case; unknown keys are ignored;
//   - null leaves a string, number, boolean or record unchanged and empties an
//     optional, a list or a map;
//   - a value of the wrong kind is an error naming the key path as written in
//     the document, what was expected and the kind of what was found, never
//     the value itself: "accounts.1.userId: expected a string, found a number",
//     "sites[3].serverPort: expected an integer from 0 to 65535, found a number
//     out of range". Callers wrap it with where the document came from.
//
// Usage, for a record with two members:
//
//   Status DecodeRelay(const OrderedJson& value, const Location& at, RelayInfo& out) {
//     return jsondecode::Object(value, at, {
//         {"id", [&](auto& v, auto& loc) { return jsondecode::Int64(v, loc, out.Id); }},
//         {"name", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.Name); }},
//     });
//   }
#pragma once

#include <cstddef>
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

// Where a value sits: its key path from the document's root, keys as written
// and joined by dots, list elements as [i]: "accounts.1.sessionToken",
// "sites[3].endpoint". A key other than letters, digits, '_' and '-' is
// quoted: accounts["a.b"]. Empty for the document itself.
struct Location {
  std::string path;

  Location Key(std::string_view key) const;
  Location Index(std::size_t index) const;
};

// "<path>: expected <expected>, found <found>", without the path at the root.
// Both read as a noun phrase: "a string", "an RFC 3339 time".
Error Mismatch(const Location& at, std::string_view expected, std::string_view found);
// Mismatch with the kind of value as what was found.
Error TypeError(const OrderedJson& value, const Location& at, std::string_view expected);

Status String(const OrderedJson& value, const Location& at, std::string& out);
Status Bool(const OrderedJson& value, const Location& at, bool& out);
// Integer literals only: 1.5 or 1e3 is "expected an integer, found a number
// with a fraction or an exponent"; a number beyond 64 bits, however written,
// is "... found a number out of range".
Status Int64(const OrderedJson& value, const Location& at, int64_t& out);
Status Uint16(const OrderedJson& value, const Location& at, uint16_t& out);
// Any JSON number, as Go reads one into a float64; one beyond a double's
// range is "expected a number within the range of a double, found a number
// out of range".
Status Float64(const OrderedJson& value, const Location& at, double& out);
// Any value, kept as it is (Go's json.RawMessage); null empties it.
Status Raw(const OrderedJson& value, const Location& at, std::optional<OrderedJson>& out);

using Decode = std::function<Status(const OrderedJson& value, const Location& at)>;

struct Field {
  std::string_view key;
  Decode decode;
};

// A record: null leaves it as it is; anything but an object is a type error;
// each member is decoded by its field, at the member's key as written.
// Decoding stops at the first error.
Status Object(const OrderedJson& value, const Location& at, const std::vector<Field>& fields);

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

// A list: null empties it; each element is decoded at [i].
template <class T, class F>
Status List(const OrderedJson& value, const Location& at, std::vector<T>& out, F decode) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) return Fail(TypeError(value, at, "an array"));
  std::vector<T> items;
  for (std::size_t i = 0; i < value.size(); ++i) {
    T item{};
    const Location element = at.Index(i);
    if (auto st = decode(value[i], element, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A map keyed by text: null empties it; each member is decoded at its key.
template <class T, class F>
Status Map(const OrderedJson& value, const Location& at, std::map<std::string, T>& out, F decode) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_object()) return Fail(TypeError(value, at, "an object"));
  for (auto it = value.begin(); it != value.end(); ++it) {
    T item{};
    const Location member = at.Key(it.key());
    if (auto st = decode(it.value(), member, item); !st) return st;
    out[it.key()] = std::move(item);
  }
  return {};
}

// The leaf decoders in the shape List, Map and Optional take.
inline Status StringItem(const OrderedJson& v, const Location& at, std::string& out) { return String(v, at, out); }
inline Status Int64Item(const OrderedJson& v, const Location& at, int64_t& out) { return Int64(v, at, out); }

}  // namespace korvel::jsondecode
