// Which resolver management the host uses.
//
// The decision is a pure function over a record of probes, so a table of
// named hosts tests it; the probes themselves talk to the bus and run
// resolvconf. Probes are called lazily, in the order the decision needs them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dns/platform/log.h"

namespace korvel::engine::dns::platform {

enum class DNSManagerType {
  DNSManagerUnknown = 0,
  DNSManagerSystemdResolved = 1,
  DNSManagerNetworkManager = 2,
  DNSManagerResolvconf = 3,
  DNSManagerFile = 4,
};
// "unknown", "systemd-resolved", "NetworkManager", "resolvconf", "file".
std::string String(DNSManagerType type);

// The hint of the comment lines at the head of a resolv.conf text; nullopt
// content (the file could not be opened) gives unknown.
DNSManagerType HintFromResolvConf(const std::optional<std::string>& content);
// HintFromResolvConf of /etc/resolv.conf.
DNSManagerType DetectDNSManagerFromFile();

struct DetectionProbes {
  std::function<DNSManagerType()> file_hint;
  std::function<bool()> systemd_resolved_available;
  std::function<bool()> network_manager_available;
  std::function<bool()> network_manager_dns_mode_supported;
  std::function<bool()> resolvconf_available;
};

struct Detection {
  DNSManagerType type = DNSManagerType::DNSManagerFile;
  // The one line the decision logs, if any.
  std::optional<LogLevel> note_level;
  std::string note;
};

// Never DNSManagerUnknown.
Detection DecideDNSManager(const DetectionProbes& probes, std::string_view interface_name);

// The probes of this host.
DetectionProbes HostProbes();
// DecideDNSManager over HostProbes, logging its line.
DNSManagerType DetectDNSManager(const std::string& interface_name);

// systemd-resolved answers a Ping on the system bus within 2 s.
bool IsSystemdResolvedAvailable();
// NetworkManager answers a Ping on the system bus within 2 s.
bool IsNetworkManagerAvailable();
// NetworkManager's DnsManager.Mode is a string other than "systemd-resolved".
bool IsNetworkManagerDNSModeSupported();
// "resolvconf --version" runs and exits with 0.
bool IsResolvconfAvailable();

}  // namespace korvel::engine::dns::platform
