/*
 * Collects the server addresses of a resolv.conf text in file order; lines without a usable
 * address are skipped rather than reported, so the result may be empty.
 */
#include "engine/dns/platform/configurator.h"

namespace korvel::engine::dns::platform {

namespace {
constexpr std::string_view kSpace = " \t\r\v\f";
}

std::vector<IPAddress> ParseNameservers(std::string_view text) {
  std::vector<IPAddress> servers;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    // Trimming includes "\r", so CRLF files parse, and a bare "nameserver" has no blank left to
    // find below.
    line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    // "nameservers" matches too: the prefix is what counts.
    if (line.front() == '#' || !line.starts_with("nameserver")) continue;
    size_t value_start = line.find_first_of(kSpace);
    if (value_start == std::string_view::npos) continue;
    std::string_view rest = line.substr(value_start);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kSpace)));
    std::string_view value = rest.substr(0, rest.find_first_of(kSpace));
    if (value.empty()) continue;
    if (auto ip = IPAddress::Parse(value)) servers.push_back(*ip);
  }
  return servers;
}

}  // namespace korvel::engine::dns::platform
