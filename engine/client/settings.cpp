/*
 * Renders a tunnel configuration as one line of log text, field by field, so a field added to
 * TunnelConfig stays out of the log until it is named here.
 */
#include "engine/client/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/text/duration.h"

namespace korvel::engine::client {
namespace {

// Items "a" and "b" give "[a b]"; an empty list gives "[]".
std::string List(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Absent prints as Go prints a nil map.
std::string Map(const MetaMap& map) {
  // Indent -1 keeps the JSON on one line, and the replace handler writes U+FFFD for invalid UTF-8
  // where the default one would throw.
  return map ? map->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "map[]";
}

}  // namespace

std::string DescribeForLog(const TunnelConfig& c) {
  // Doubled braces print as single ones. Values match their labels by position alone, so both
  // lists must keep the same order.
  return fmt::format(
      "{{Endpoint:{} ID:{} MTU:{} DNS:{} UpstreamDNS:{} PublicDNS:{} InterfaceName:{} MatchDomains:{} "
      "Holepunch:{} ForceRelay:{} PingIntervalDuration:{} PingTimeoutDuration:{} FileDescriptorTun:{} "
      "FileDescriptorUAPI:{} EnableUAPI:{} OverrideDNS:{} TunnelDNS:{} NativeDNSManaged:{} "
      "InitialFingerprint:{} InitialPostures:{} DisableRelay:{} PreferLocalRoutes:{}}}",
      c.Endpoint, c.ID, c.MTU, c.DNS, List(c.UpstreamDNS), List(c.PublicDNS), c.InterfaceName,
      List(c.MatchDomains), c.Holepunch, c.ForceRelay, text::FormatDuration(c.PingIntervalDuration),
      text::FormatDuration(c.PingTimeoutDuration), c.FileDescriptorTun, c.FileDescriptorUAPI, c.EnableUAPI,
      c.OverrideDNS, c.TunnelDNS, c.NativeDNSManaged, Map(c.InitialFingerprint), Map(c.InitialPostures),
      c.DisableRelay, c.PreferLocalRoutes);
}

}  // namespace korvel::engine::client
