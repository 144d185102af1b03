/*
 * Turns a base64 key into lower-case hexadecimal, trimming blanks at both ends before decoding and
 * wrapping a decoding error.
 */
#include "engine/internal/util/key.h"

#include "lib/text/base64.h"

namespace korvel::engine::internal::util {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  static constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

Result<std::string> FixKey(std::string_view key) {
  Result<std::string> bytes = text::Base64Decode(TrimBlanks(key));
  if (!bytes) return Fail(Wrap(bytes.error(), "Error decoding base64"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char byte : *bytes) {
    // High half first: byte 0x3f gives '3' then 'f'. The byte is unsigned, so the shift yields an
    // index from 0 to 15.
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

}  // namespace korvel::engine::internal::util
