/*
 * Turns bytes into Base64 text and back. The public encoders share one routine that is told the
 * alphabet and whether to write fill, while the decoder has its own loop and knows only the
 * standard alphabet, through a table built at compile time. Decoding gathers four characters into
 * a quantum, writes up to three bytes for it and stops at the first fault. Error positions are
 * offsets into the input as given, so skipped line breaks count too.
 */
#include "lib/text/base64.h"

#include <array>

#include <fmt/format.h>

namespace korvel::text {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its six-bit value, with -1 for bytes outside the alphabet. The cast to
// unsigned char keeps the index from going negative where char is signed.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (size_t i = 0; i < kStandard.size(); ++i) table[static_cast<unsigned char>(kStandard[i])] = static_cast<int8_t>(i);
  return table;
}

std::string Encode(const uint8_t* data, size_t size, std::string_view alphabet, bool fill) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. Without
  // fill this is an upper bound.
  out.reserve(4 * ((size + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t bits = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    // Takes six bits at a time from the top: "foo" is 0x666f6f, which splits into 25, 38, 61, 47
    // and gives "Zm9v".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[bits >> shift & 0x3f]);
  }
  // One byte left over gives two characters and two bytes give three, the missing low bits being
  // zero: "f" splits into 25 and 32, "Zg".
  if (size_t rest = size - i; rest > 0) {
    uint32_t bits = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out.push_back(alphabet[bits >> 18 & 0x3f]);
    out.push_back(alphabet[bits >> 12 & 0x3f]);
    if (rest == 2) out.push_back(alphabet[bits >> 6 & 0x3f]);
    if (fill) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) { return Encode(bytes.data(), bytes.size(), kStandard, true); }

std::string Base64Encode(std::string_view bytes) {
  return Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kStandard, true);
}

std::string Base64URLEncode(std::span<const uint8_t> bytes) {
  return Encode(bytes.data(), bytes.size(), kURL, false);
}

Result<std::string> Base64Decode(std::string_view text) {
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
    // Once fill has begun, only more fill may complete the quantum: "Zg=a" fails at byte 3.
    if (padding > 0 && c != '=') return illegal(i);
    if (c == '=') {
      // Fill may only stand in the last two places of the final quantum.
      if (filled < 2) return illegal(i);
      ++padding;
      // Fill enters the quantum as zero bits, and the padding count later tells how many bytes not
      // to write.
      quantum[filled++] = 0;
    } else {
      int8_t value = kTable[c];
      if (value < 0) return illegal(i);
      quantum[filled++] = static_cast<uint32_t>(value);
    }
    if (filled == 4) {
      uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out.push_back(static_cast<char>(bits >> 16));
      // Each fill character takes one byte off the output: "Zm8=" gives two bytes, "Zg==" one.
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
  // The input ended inside a quantum. The error names the quantum's first character, not the end
  // of the text, and input without its fill, such as "Zg", ends up here as well.
  if (filled != 0) return illegal(quantum_start);
  return out;
}

}  // namespace korvel::text
