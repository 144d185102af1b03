// Output as Go's encoding/json writes it.
#include <charconv>
#include <cmath>

#include "lib/json/json.h"
#include "lib/text/utf8.h"

namespace korvel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[value >> shift & 0xF]);
}

// Eats s from the front, one ASCII byte or one decoded rune per pass, so s may hold any bytes.
// Keys and string values both come through here and get the same escaping.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  while (!s.empty()) {
    const auto byte = static_cast<unsigned char>(s[0]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (byte < 0x20 || (escape_html && (byte == '<' || byte == '>' || byte == '&'))) {
            AppendUnicodeEscape(out, byte);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    text::DecodedRune r = text::DecodeRune(s);
    // The size tells an invalid byte from a real U+FFFD in the text, which takes three bytes and
    // must be copied unchanged by the last branch.
    if (r.rune == text::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      AppendUnicodeEscape(out, r.rune);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Go: plain decimals from 1e-6 up to 1e21, exponent form outside, shortest
  // digits that read back as the same number, "e-07" shortened to "e-7".
  const double abs = std::fabs(f);
  // Zero is excluded because it is below 1e-6 and would otherwise be written as 0e+00 instead of
  // 0.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Enough for either form: fixed output has at most 21 digits before the point, and near 1e-6
  // about 25 characters in all.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string number(buf, ec == std::errc() ? end : buf);
  const std::size_t n = number.size();
  // to_chars writes at least two exponent digits: in "1e-07" the zero at n - 2 is erased, giving
  // "1e-7". "1e-10" and "1e-100" do not match, and positive exponents start at 21, so they have no
  // leading zero.
  if (exponent && n >= 4 && number[n - 4] == 'e' && number[n - 3] == '-' && number[n - 2] == '0') {
    number.erase(n - 2, 1);
  }
  out += number;
}

// Calls itself once per nesting level, so stack use grows with the depth of the value. depth is
// the level of the value itself: its members are indented by depth + 1, its closing bracket by
// depth.
template <class BasicJson>
void AppendValue(std::string& out, const BasicJson& value, const DumpOptions& options, int depth) {
  const bool indented = !options.indent.empty();
  auto newline = [&](int level) {
    if (!indented) return;
    out.push_back('\n');
    for (int i = 0; i < level; ++i) out += options.indent;
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // Returning before any newline keeps an empty object as {} in indented output too.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Members come out in the container's own order: insertion order for OrderedJson, sorted by
      // key for Json.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendString(out, it.key(), options.escape_html);
        out += indented ? ": " : ":";
        AppendValue(out, it.value(), options, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendValue(out, element, options, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, value.template get_ref<const std::string&>(), options.escape_html);
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64 maximum, such as
    // 18446744073709551615, would turn negative there.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null:
      out += "null";
      return;
  }
}

}  // namespace

std::string Dump(const OrderedJson& value, const DumpOptions& options) {
  std::string out;
  AppendValue(out, value, options, 0);
  return out;
}

std::string Dump(const Json& value, const DumpOptions& options) {
  std::string out;
  AppendValue(out, value, options, 0);
  return out;
}

namespace {

// Takes the bare enum, which both JSON types share, so one switch serves both overloads of
// KindName. Binary and discarded values fall to the default, matching the null that Dump writes
// for them.
std::string_view KindOf(nlohmann::detail::value_t type) {
  switch (type) {
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "null";
  }
}

}  // namespace

std::string_view KindName(const OrderedJson& value) { return KindOf(value.type()); }
std::string_view KindName(const Json& value) { return KindOf(value.type()); }

}  // namespace korvel::json
