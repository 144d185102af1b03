#include "lib/text/cut.h"

#include <fmt/format.h>

namespace korvel::text {

std::string CutLongText(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t kept = max_bytes;
  // Back off continuation bytes (10xxxxxx) so that the cut falls on the
  // first byte of a character.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80) --kept;
  const std::size_t cut = text.size() - kept;
  text.resize(kept);
  text += fmt::format(" [... {} bytes cut]", cut);
  return text;
}

}  // namespace korvel::text
