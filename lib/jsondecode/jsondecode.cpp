/*
 * Copies parsed JSON values into typed C++ variables and reports a mismatch together with the path
 * where it occurred. Object drives the work: it pairs each member with a Field and calls that
 * field's decode, passing a Location extended by the member's key. The scalar decoders treat null
 * as success and leave the target untouched, so defaults set beforehand survive, and they write
 * only after their checks pass. The first failure ends the walk, but members decoded before it
 * stay written.
 */
#include "lib/jsondecode/jsondecode.h"

#include <cmath>
#include <limits>

#include "lib/text/quote.h"

namespace korvel::jsondecode {
namespace {

// Folds only A to Z, so "Name" equals "nAME" while bytes outside ASCII must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decides whether a key can stand bare in a path. An empty key cannot, or its step would be
// invisible.
bool IsPlainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

constexpr std::string_view kOutOfRange = "a number out of range";

// A double of this size or more is a whole number beyond every integer's
// range: how the document wrote it (an integer literal past 64 bits, which
// nlohmann keeps as a double, or 1e19) no longer matters.
constexpr double kIntegerLimit = 0x1p63;

// An integer that a number does not give: Go refuses fractions and exponents
// even where the value is whole.
Error NumberError(const OrderedJson& value, const Location& at, std::string_view expected) {
  // 2.0 and 1e3 count as fractions here, while 1e19 or an infinity is out of range. A value stored
  // as an integer comes here only after failing a range check, so it is also out of range.
  const bool fraction = value.is_number_float() && std::fabs(value.get<double>()) < kIntegerLimit;
  return Mismatch(at, expected, fraction ? "a number with a fraction or an exponent" : kOutOfRange);
}

constexpr std::string_view kInteger = "an integer";

// nlohmann's is_number_integer is true for unsigned values too, and its parser stores non-negative
// literals as unsigned. So -5 takes the first branch, 5 the second, and 9223372036854775808 fails
// there because it exceeds the int64_t maximum by one.
Result<int64_t> IntegerValue(const OrderedJson& value, const Location& at, std::string_view expected) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return Fail(NumberError(value, at, expected));
  }
  if (value.is_number_float()) return Fail(NumberError(value, at, expected));
  return Fail(TypeError(value, at, expected));
}

}  // namespace

Location Location::Key(std::string_view key) const {
  std::string step = IsPlainKey(key) ? std::string(key) : "[" + text::Quote(key) + "]";
  // A plain key cannot start with '[', so the first character tells the two forms apart. Under
  // path "a", key "b" gives "a.b", while a key with a space is appended in brackets without a dot.
  // The step is never empty, which front() requires.
  if (path.empty() || step.front() == '[') return {path + step};
  return {path + "." + step};
}

Location Location::Index(std::size_t index) const { return {path + "[" + std::to_string(index) + "]"}; }

Error Mismatch(const Location& at, std::string_view expected, std::string_view found) {
  if (at.path.empty()) return Errorf("expected {}, found {}", expected, found);
  return Errorf("{}: expected {}, found {}", at.path, expected, found);
}

Error TypeError(const OrderedJson& value, const Location& at, std::string_view expected) {
  return Mismatch(at, expected, json::KindName(value));
}

Status String(const OrderedJson& value, const Location& at, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeError(value, at, "a string"));
  out = value.get<std::string>();
  return {};
}

Status Float64(const OrderedJson& value, const Location& at, double& out) {
  if (value.is_null()) return {};
  if (!value.is_number()) return Fail(TypeError(value, at, "a number"));
  // The parser keeps a number beyond a double (1e400) as an infinity.
  if (std::isinf(value.get<double>())) return Fail(Mismatch(at, "a number within the range of a double", kOutOfRange));
  // Integers are accepted as well; one beyond 2^53 may be rounded to the nearest double.
  out = value.get<double>();
  return {};
}

Status Bool(const OrderedJson& value, const Location& at, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Fail(TypeError(value, at, "true or false"));
  out = value.get<bool>();
  return {};
}

Status Int64(const OrderedJson& value, const Location& at, int64_t& out) {
  if (value.is_null()) return {};
  auto number = IntegerValue(value, at, kInteger);
  if (!number) return Fail(number.error());
  out = *number;
  return {};
}

Status Uint16(const OrderedJson& value, const Location& at, uint16_t& out) {
  if (value.is_null()) return {};
  constexpr std::string_view kPort = "an integer from 0 to 65535";
  auto number = IntegerValue(value, at, kPort);
  if (!number) return Fail(number.error());
  // The check precedes the cast, which would otherwise wrap 65536 to 0. 70000 is reported as out
  // of range, whereas 80.0 has already been refused by IntegerValue.
  if (*number < 0 || *number > std::numeric_limits<uint16_t>::max()) return Fail(NumberError(value, at, kPort));
  out = static_cast<uint16_t>(*number);
  return {};
}

// Unlike the other decoders, null clears the target, so a value held earlier does not survive it.
Status Raw(const OrderedJson& value, const Location&, std::optional<OrderedJson>& out) {
  if (value.is_null()) {
    out.reset();
  } else {
    out = value;
  }
  return {};
}

Status Object(const OrderedJson& value, const Location& at, const std::vector<Field>& fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeError(value, at, "an object"));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* match = nullptr;
    // Exact names are tried across all fields before any folding. With fields "id" and "ID", the
    // key "ID" reaches the second even though the first would match when folded. If only "id"
    // exists, members "id" and "ID" both decode into it, in the order value yields them.
    for (const Field& field : fields) {
      if (field.key == it.key()) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& field : fields) {
        if (EqualFoldAscii(field.key, it.key())) {
          match = &field;
          break;
        }
      }
    }
    // Members that match no field are ignored, whatever their type.
    if (match == nullptr) continue;
    // The path uses the document's spelling of the key, not the field's.
    if (auto st = match->decode(it.value(), at.Key(it.key())); !st) return st;
  }
  return {};
}

}  // namespace korvel::jsondecode
