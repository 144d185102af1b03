/*
 * Chooses the DNS back-end from two sources: the comments heading resolv.conf, and probes of the
 * services themselves. A hint that names a manager is checked against that manager's probe, and
 * the file back-end is the usual fallback. Without such a hint the probes run in order of
 * preference. The decision reaches the host only through the probe record and hands its log line
 * back with the result, so DetectDNSManager does the logging.
 */
#include "engine/dns/platform/detect.h"

#include "engine/dns/platform/bus.h"
#include "engine/dns/platform/configurator.h"
#include "engine/dns/platform/programs.h"
#include "lib/fsutil/atomic_file.h"

namespace korvel::engine::dns::platform {

namespace {
// Limits the two pings only; reading NetworkManager's mode waits up to the 25 s default of
// GetBusProperty.
constexpr std::chrono::seconds kProbeTimeout{2};
constexpr size_t kMaxLine = 64 * 1024;
}  // namespace

std::string String(DNSManagerType type) {
  switch (type) {
    case DNSManagerType::DNSManagerSystemdResolved: return "systemd-resolved";
    case DNSManagerType::DNSManagerNetworkManager: return "NetworkManager";
    case DNSManagerType::DNSManagerResolvconf: return "resolvconf";
    case DNSManagerType::DNSManagerFile: return "file";
    // Breaks instead of returning, so a value outside the enumeration also ends up as "unknown".
    case DNSManagerType::DNSManagerUnknown: break;
  }
  return "unknown";
}

DNSManagerType HintFromResolvConf(const std::optional<std::string>& content) {
  if (!content) return DNSManagerType::DNSManagerUnknown;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // On a last line without a newline end is npos, so substr takes all that is left and rest
    // becomes empty, which ends the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A line the reader cannot hold counts as a read error.
    if (line.size() > kMaxLine) return DNSManagerType::DNSManagerUnknown;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() != '#') return DNSManagerType::DNSManagerFile;
    // The order matters for a line naming several managers: one with both NetworkManager and
    // resolvconf counts as NetworkManager.
    if (line.find("NetworkManager") != std::string_view::npos) return DNSManagerType::DNSManagerNetworkManager;
    if (line.find("systemd-resolved") != std::string_view::npos) return DNSManagerType::DNSManagerSystemdResolved;
    if (line.find("resolvconf") != std::string_view::npos) return DNSManagerType::DNSManagerResolvconf;
  }
  // Reached for an empty file or one of comments that name no manager. DecideDNSManager treats
  // this like unknown and goes on to probe.
  return DNSManagerType::DNSManagerFile;
}

DNSManagerType DetectDNSManagerFromFile() {
  auto content = fsutil::ReadFile(kResolvConfPath);
  return HintFromResolvConf(content ? std::optional<std::string>(*content) : std::nullopt);
}

Detection DecideDNSManager(const DetectionProbes& probes, std::string_view name) {
  using enum DNSManagerType;
  // A hinted manager that does not answer leads to the file back-end without trying the others,
  // and the interface name plays no part in these cases.
  switch (probes.file_hint()) {
    case DNSManagerSystemdResolved:
      if (probes.systemd_resolved_available()) return {DNSManagerSystemdResolved};
      return {DNSManagerFile, LogLevel::kWarn,
              "dns platform: Found systemd-resolved but it is not running. Falling back to file..."};
    case DNSManagerNetworkManager: {
      if (!probes.network_manager_available()) {
        return {DNSManagerFile, LogLevel::kWarn,
                "dns platform: Found network manager but it is not running. Falling back to file..."};
      }
      if (probes.network_manager_dns_mode_supported()) return {DNSManagerNetworkManager};
      Detection d{DNSManagerNetworkManager, LogLevel::kInfo,
                  "NetworkManager is delegating DNS to systemd-resolved, using systemd-resolved configurator"};
      // The mode also counts as unsupported when it could not be read, so systemd-resolved must
      // answer before it replaces NetworkManager here.
      if (probes.systemd_resolved_available()) d.type = DNSManagerSystemdResolved;
      return d;
    }
    case DNSManagerResolvconf:
      return {probes.resolvconf_available() ? DNSManagerResolvconf : DNSManagerFile};
    case DNSManagerFile:
    case DNSManagerUnknown:
      break;
  }
  // Each probe runs before the name is looked at: with an empty name all
  // three still run, and the file back-end is chosen.
  if (probes.systemd_resolved_available() && !name.empty()) return {DNSManagerSystemdResolved};
  // Reached only if systemd-resolved did not answer or the name is empty, so a host running both
  // gets systemd-resolved.
  if (probes.network_manager_available() && !name.empty()) return {DNSManagerNetworkManager};
  if (probes.resolvconf_available() && !name.empty()) return {DNSManagerResolvconf};
  return {DNSManagerFile};
}

DetectionProbes HostProbes() {
  // Stores the functions without calling them, so a host whose hint settles the matter never
  // starts resolvconf.
  return DetectionProbes{
      .file_hint = DetectDNSManagerFromFile,
      .systemd_resolved_available = IsSystemdResolvedAvailable,
      .network_manager_available = IsNetworkManagerAvailable,
      .network_manager_dns_mode_supported = IsNetworkManagerDNSModeSupported,
      .resolvconf_available = IsResolvconfAvailable,
  };
}

DNSManagerType DetectDNSManager(const std::string& interface_name) {
  Detection d = DecideDNSManager(HostProbes(), interface_name);
  if (d.note_level) WriteLog(*d.note_level, d.note);
  return d.type;
}

bool IsSystemdResolvedAvailable() {
  return PingBusPeer("org.freedesktop.resolve1", "/org/freedesktop/resolve1", kProbeTimeout);
}

bool IsNetworkManagerAvailable() {
  return PingBusPeer("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", kProbeTimeout);
}

bool IsNetworkManagerDNSModeSupported() {
  auto bus = ConnectSystemBus();
  if (!bus) return false;
  auto mode = GetBusProperty(**bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
                             "org.freedesktop.NetworkManager.DnsManager.Mode");
  if (!mode) return false;
  auto text = VariantAs<std::string>(*mode);
  // No bus, no reply and a value that is not a string all give false, the same answer as
  // delegation to systemd-resolved; a mode such as "dnsmasq" gives true.
  return text && *text != "systemd-resolved";
}

bool IsResolvconfAvailable() { return RunRootProgram("resolvconf", {"--version"}).status.has_value(); }

}  // namespace korvel::engine::dns::platform
