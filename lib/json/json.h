// JSON on nlohmann-json, written and read the way Go's encoding/json does.
//
// Use OrderedJson wherever member order matters (files and wire records whose
// keys have a documented order). Nothing here throws: outside text may be
// invalid UTF-8 or malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/json/indexed_map.h"
#include "lib/json/json_fwd.h"

namespace korvel::task {
class Context;
}  // namespace korvel::task

// Compiled once, in instances.cpp: else every unit that uses JSON compiles
// the members of both types again (up to a quarter of such a unit's time).
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<korvel::json::detail::IndexedMap>;

namespace korvel::json {

struct DumpOptions {
  // Empty: compact (Marshal). Else one level of indent per nesting step,
  // with a blank after each colon (MarshalIndent with an empty prefix).
  std::string indent;
  // Write <, > and & as \u003c, \u003e and \u0026 (Go's default).
  bool escape_html = true;
};

// Go's encoder: strings are coerced to valid UTF-8 (each invalid byte written
// as \ufffd), U+2028 and U+2029 written as \u2028 and \u2029, control
// characters as \n, \t, ... or \u00XX; empty arrays and objects as [] and {};
// numbers in Go's form; NaN and infinities as null.
std::string Dump(const OrderedJson& value, const DumpOptions& options = {});
std::string Dump(const Json& value, const DumpOptions& options = {});
// MarshalIndent(value, "", "  ").
inline std::string DumpIndented(const OrderedJson& value) { return Dump(value, {.indent = "  "}); }

// Parses one JSON value (white space around it allowed). A syntax error gives
// its position, what was expected and the class of what was found, never the
// text itself: "line 3, column 7: expected ':' after a key, found a letter".
// Invalid UTF-8 inside strings and an escaped lone surrogate become U+FFFD.
// A number beyond a double's range (1e400) is kept as an infinity of its
// sign, which the decoders refuse as out of range: as in Go, it fails only
// where it is read, never in a member the program ignores.
// Nesting deeper than kMaxNestingDepth is refused before a value is built
// ("line 1, column 129: expected at most 128 levels of nesting, found more").
// Parse<Json> gives the unordered form.
// The deepest nesting Parse accepts. A parsed value is copied, converted and
// dumped by recursion, up to about 2.2 KiB of stack a level in a sanitized
// debug build: Go's 10000 levels overflowed a 1 MiB stack (and the 8 MiB
// default of a sanitized build), where this keeps each such walk within a
// third of 1 MiB. Documents from servers and files nest a few levels.
inline constexpr std::size_t kMaxNestingDepth = 128;

template <class Value = OrderedJson>
Result<Value> Parse(std::string_view text);
extern template Result<OrderedJson> Parse<OrderedJson>(std::string_view text);
extern template Result<Json> Parse<Json>(std::string_view text);
// Parse that ends with ctx.ErrOrCancelled() once ctx is done, asked every
// 64 Ki bytes of input and 64 Ki values built: a reply of tens of megabytes
// takes long enough to outlast a Ctrl+C.
Result<OrderedJson> Parse(std::string_view text, const task::Context& ctx);

// A value's kind as decoding errors name what they found: "a string",
// "a number", "a boolean", "an array", "an object" or "null".
std::string_view KindName(const OrderedJson& value);
std::string_view KindName(const Json& value);

// Whether Go's omitempty leaves the value out: false, 0, an empty text, list
// or map, an absent optional (a present one is written, even when false).
template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else {
    return value.empty();
  }
}
template <class T>
bool IsEmptyValue(const std::optional<T>& value) {
  return !value.has_value();
}

// object[key] = value unless IsEmptyValue(value); an optional is written as its value.
template <class T>
void PutOmitEmpty(OrderedJson& object, const std::string& key, const T& value) {
  if (IsEmptyValue(value)) return;
  object[key] = value;
}
template <class T>
void PutOmitEmpty(OrderedJson& object, const std::string& key, const std::optional<T>& value) {
  if (value.has_value()) object[key] = *value;
}

}  // namespace korvel::json
