#include "lib/text/cut.h"

#include <fmt/format.h>

namespace korvel::text {

std::string CutLongText(std::string text, std::size_t max_bytes) {
  const std::size_t length = text.size();
  return CutLongText(std::move(text), length, max_bytes);
}

std::string CutLongText(std::string head, std::size_t whole_length, std::size_t max_bytes) {
  if (whole_length <= max_bytes) {
    head.resize(whole_length);
    return head;
  }
  std::size_t kept = max_bytes;
  // Back off continuation bytes (10xxxxxx) so that the cut falls on the
  // first byte of a character.
  while (kept > 0 && (static_cast<unsigned char>(head[kept]) & 0xc0) == 0x80) --kept;
  head.resize(kept);
  head += fmt::format(" [... {} bytes cut]", whole_length - kept);
  return head;
}

}  // namespace korvel::text
