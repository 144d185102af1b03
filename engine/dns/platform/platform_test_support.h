// Helpers the DNS back-end tests share.
#pragma once

#include <string>
#include <vector>

#include "engine/dns/platform/ip_address.h"

namespace korvel::engine::dns::platform::test_support {

// The addresses as text, one blank between each.
inline std::string Texts(const std::vector<IPAddress>& list) {
  std::string out;
  for (const auto& ip : list) out += (out.empty() ? "" : " ") + ip.String();
  return out;
}

}  // namespace korvel::engine::dns::platform::test_support
