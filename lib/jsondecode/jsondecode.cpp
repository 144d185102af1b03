#include "lib/jsondecode/jsondecode.h"

#include <limits>

namespace korvel::jsondecode {
namespace {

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

Error TypeErrorWithValue(std::string_view value_text, const Location& at, std::string_view go_type) {
  if (at.struct_name.empty() && at.path.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", value_text, go_type);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value_text, at.struct_name,
                at.path, go_type);
}

// A number that does not fit an integer type: Go names it with its literal.
Error NumberError(const OrderedJson& value, const Location& at, std::string_view go_type) {
  return TypeErrorWithValue("number " + json::Dump(value), at, go_type);
}

Result<int64_t> IntegerValue(const OrderedJson& value, const Location& at, std::string_view go_type) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return Fail(NumberError(value, at, go_type));
  }
  if (value.is_number_float()) return Fail(NumberError(value, at, go_type));
  return Fail(TypeError(value, at, go_type));
}

}  // namespace

Error TypeError(const OrderedJson& value, const Location& at, std::string_view go_type) {
  return TypeErrorWithValue(json::KindName(value), at, go_type);
}

Status String(const OrderedJson& value, const Location& at, std::string& out, std::string_view go_type) {
  if (value.is_null()) return {};
  if (!value.is_string()) return Fail(TypeError(value, at, go_type));
  out = value.get<std::string>();
  return {};
}

Status Float64(const OrderedJson& value, const Location& at, double& out) {
  if (value.is_null()) return {};
  if (!value.is_number()) return Fail(TypeError(value, at, "float64"));
  out = value.get<double>();
  return {};
}

Status Bool(const OrderedJson& value, const Location& at, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return Fail(TypeError(value, at, "bool"));
  out = value.get<bool>();
  return {};
}

Status Int64(const OrderedJson& value, const Location& at, int64_t& out, std::string_view go_type) {
  if (value.is_null()) return {};
  auto number = IntegerValue(value, at, go_type);
  if (!number) return Fail(number.error());
  out = *number;
  return {};
}

Status Uint16(const OrderedJson& value, const Location& at, uint16_t& out) {
  if (value.is_null()) return {};
  auto number = IntegerValue(value, at, "uint16");
  if (!number) return Fail(number.error());
  if (*number < 0 || *number > std::numeric_limits<uint16_t>::max()) return Fail(NumberError(value, at, "uint16"));
  out = static_cast<uint16_t>(*number);
  return {};
}

Status Raw(const OrderedJson& value, const Location&, std::optional<OrderedJson>& out) {
  if (value.is_null()) {
    out.reset();
  } else {
    out = value;
  }
  return {};
}

Status Object(const OrderedJson& value, const Location& at, std::string_view go_type, std::string_view struct_name,
              const std::vector<Field>& fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(TypeError(value, at, go_type));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* match = nullptr;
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
    if (match == nullptr) continue;
    Location inner{std::string(struct_name), at.path.empty() ? std::string(match->key)
                                                             : at.path + "." + std::string(match->key)};
    if (auto st = match->decode(it.value(), inner); !st) return st;
  }
  return {};
}

}  // namespace korvel::jsondecode
