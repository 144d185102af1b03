/*
 * Tests the name rule by rule and fails on the first one broken, with the name quoted in the
 * error.
 */
#include "engine/dns/platform/interface_name.h"

namespace korvel::engine::dns::platform {

Status ValidateInterfaceName(std::string_view name) {
  if (name.empty()) return Failf("interface name is required");
  // "{:?}" escapes control characters, so a newline in the name cannot split the message.
  std::string quoted = fmt::format("{:?}", std::string(name));
  if (name.size() > 15) return Failf("invalid interface name {}: longer than 15 characters", quoted);
  if (name == "." || name == "..") return Failf("invalid interface name {}", quoted);
  if (name.front() == '-') return Failf("invalid interface name {}: must not start with \"-\"", quoted);
  // Plain ASCII ranges, independent of the locale; the bytes of a non-ASCII UTF-8 letter fail
  // them.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) {
      return Failf("invalid interface name {}: only letters, digits, \"_\", \".\" and \"-\" are allowed", quoted);
    }
  }
  return {};
}

}  // namespace korvel::engine::dns::platform
