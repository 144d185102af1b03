// Base64 of RFC 4648: the standard alphabet with "=" fill, and the unpadded
// URL alphabet. Decoding follows Go's standard encoding, error texts included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::text {

std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// "-" and "_" for "+" and "/", no "=" fill.
std::string Base64URLEncode(std::span<const uint8_t> bytes);

// Standard alphabet with its fill; line breaks anywhere are skipped. Fails
// with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace korvel::text
