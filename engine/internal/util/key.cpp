#include "engine/internal/util/key.h"

#include <array>

namespace korvel::engine::internal::util {
namespace {

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& value : table) value = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

std::string_view TrimBlanks(std::string_view text) {
  static constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// RFC 4648 standard alphabet with its "=" fill; line breaks inside are
// skipped, as base64 decoders commonly allow.
Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::array<int8_t, 256> kTable = DecodeTable();
  auto illegal = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  std::string out;
  uint32_t quantum[4];
  size_t filled = 0;
  size_t padding = 0;
  size_t quantum_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (filled == 0) quantum_start = i;
    if (padding > 0 && c != '=') return illegal(i);
    if (c == '=') {
      // Fill may only stand in the last two places of the final quantum.
      if (filled < 2) return illegal(i);
      ++padding;
      quantum[filled++] = 0;
    } else {
      int8_t value = kTable[c];
      if (value < 0) return illegal(i);
      quantum[filled++] = static_cast<uint32_t>(value);
    }
    if (filled == 4) {
      uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out.push_back(static_cast<char>(bits >> 16));
      if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
      filled = 0;
      if (padding > 0) {
        // Nothing but line breaks may follow the fill.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegal(j);
        }
        return out;
      }
    }
  }
  if (filled != 0) return illegal(quantum_start);
  return out;
}

}  // namespace

Result<std::string> FixKey(std::string_view key) {
  Result<std::string> bytes = DecodeBase64(TrimBlanks(key));
  if (!bytes) return Fail(Wrap(bytes.error(), "Error decoding base64"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes->size() * 2);
  for (unsigned char byte : *bytes) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

}  // namespace korvel::engine::internal::util
