// systemd-resolved back-end: per-link settings of the tunnel interface (its DNS
// server, the default route for every name) and Link.Revert to undo them. No
// file is changed.
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "engine/dns/platform/bus.h"
#include "engine/dns/platform/configurator.h"
#include "engine/dns/platform/detect.h"
#include "engine/dns/platform/interface_name.h"

namespace korvel::engine::dns::platform {

namespace {

constexpr const char* kResolvedName = "systemd-resolved";
constexpr const char* kResolvedDestination = "org.freedesktop.resolve1";
constexpr const char* kManager = "/org/freedesktop/resolve1";
constexpr std::chrono::seconds kCallTimeout{5};

// These warnings go straight to standard output, beside the engine's log.
void PrintWarning(const std::string& what, const Error& error) {
  std::string line = fmt::format("warning: failed to {}: {}\n", what, error);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<sdbus::ObjectPath> LookUpLink(const std::string& interface_name) {
  unsigned index = if_nametoindex(interface_name.c_str());
  if (index == 0) return Fail(Wrap(ErrnoError(errno), "get interface"));
  auto bus = ConnectSystemBus();
  if (!bus) return Fail(bus.error());
  auto reply = CallBus(**bus, kResolvedDestination, kManager, "org.freedesktop.resolve1.Manager.GetLink", kDefaultBusTimeout,
                       [&](sdbus::MethodCall& call) { call << static_cast<int32_t>(index); });
  if (!reply) return Fail(Wrap(reply.error(), "get link"));
  try {
    sdbus::ObjectPath link;
    *reply >> link;
    return link;
  } catch (const sdbus::Error& e) {
    return Fail(Wrap(BusError(e), "get link"));
  }
}

Status FlushDNSCache() {
  auto bus = ConnectSystemBus();
  if (!bus) return Fail(bus.error());
  if (auto r = CallBus(**bus, kResolvedDestination, kManager, "org.freedesktop.resolve1.Manager.FlushCaches", kCallTimeout);
      !r) {
    return Fail(Wrap(r.error(), "flush caches"));
  }
  return {};
}

Status RevertLink(const sdbus::ObjectPath& link) {
  auto bus = ConnectSystemBus();
  if (!bus) return Fail(bus.error());
  if (auto r = CallBus(**bus, kResolvedDestination, link, "org.freedesktop.resolve1.Link.Revert", kCallTimeout); !r) {
    return Fail(Wrap(r.error(), "revert DNS settings"));
  }
  if (auto st = FlushDNSCache(); !st) PrintWarning("flush DNS cache", st.error());
  return {};
}

// One server of Link.SetDNS: (iay), the address family and the address bytes.
using DNSInput = sdbus::Struct<int32_t, std::vector<uint8_t>>;
// One domain of Link.SetDomains: (sb), the domain and whether it only routes.
using DomainInput = sdbus::Struct<std::string, bool>;

class SystemdResolvedDNSConfigurator final : public DNSConfigurator {
 public:
  SystemdResolvedDNSConfigurator(std::string interface_name, sdbus::ObjectPath link)
      : interface_name_(std::move(interface_name)), link_(std::move(link)) {}

  std::string Name() const override { return kResolvedName; }
  // Nothing of this back-end outlives its process on disk; the package's
  // clean-ups have no step for it.
  Status CleanupUncleanShutdown() override { return {}; }
  // resolved's servers are not read back: the override logs an empty list.
  Result<std::vector<IPAddress>> GetCurrentDNS() override { return std::vector<IPAddress>{}; }

  Result<std::vector<IPAddress>> SetDNS(const std::vector<IPAddress>& servers) override {
    original_state_ = DNSState{.ConfiguratorName = kResolvedName};
    if (auto st = ApplyDNSServers(servers); !st) return Fail(Wrap(st.error(), "apply DNS servers"));
    return std::vector<IPAddress>{};
  }

  Status RestoreDNS() override { return RevertLink(link_); }

 private:
  Status ApplyDNSServers(const std::vector<IPAddress>& servers) {
    if (servers.empty()) return Failf("no DNS servers provided");
    std::vector<DNSInput> inputs;
    for (const auto& s : servers) {
      // An IPv4 address in IPv6 form goes as IPv6; a zone is not sent.
      std::string_view bytes = s.Bytes();
      inputs.emplace_back(s.Is4() ? AF_INET : AF_INET6, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    {
      auto bus = ConnectSystemBus();
      if (!bus) return Fail(bus.error());
      if (auto r = CallBus(**bus, kResolvedDestination, link_, "org.freedesktop.resolve1.Link.SetDNS", kCallTimeout,
                           [&](sdbus::MethodCall& call) { call << inputs; });
          !r) {
        return Fail(Wrap(r.error(), "set DNS servers"));
      }
    }
    if (auto st = CallLinkMethod("SetDefaultRoute", [](sdbus::MethodCall& c) { c << true; }); !st) {
      return Fail(Wrap(st.error(), "set default route"));
    }
    std::vector<DomainInput> domains{DomainInput{".", true}};
    if (auto st = CallLinkMethod("SetDomains", [&](sdbus::MethodCall& c) { c << domains; }); !st) {
      return Fail(Wrap(st.error(), "set domains"));
    }
    if (auto st = CallLinkMethod("SetDNSSEC", [](sdbus::MethodCall& c) { c << std::string("no"); }); !st) {
      PrintWarning("disable DNSSEC", st.error());
    }
    if (auto st = CallLinkMethod("SetDNSOverTLS", [](sdbus::MethodCall& c) { c << std::string("no"); }); !st) {
      PrintWarning("disable DNSOverTLS", st.error());
    }
    if (auto st = FlushDNSCache(); !st) PrintWarning("flush DNS cache", st.error());
    return {};
  }

  // One call on the link object, on a connection of its own.
  template <class Fill>
  Status CallLinkMethod(const std::string& method, Fill&& fill) {
    auto bus = ConnectSystemBus();
    if (!bus) return Fail(bus.error());
    std::string member = "org.freedesktop.resolve1.Link." + method;
    if (auto r = CallBus(**bus, kResolvedDestination, link_, member, kCallTimeout, std::forward<Fill>(fill)); !r) {
      return Fail(Wrapf(r.error(), "call {}", member));
    }
    return {};
  }

  std::string interface_name_;
  sdbus::ObjectPath link_;  // looked up once, at construction
};

}  // namespace

Result<std::unique_ptr<DNSConfigurator>> NewSystemdResolvedDNSConfigurator(const std::string& interface_name) {
  if (auto st = ValidateInterfaceName(interface_name); !st) return Fail(st.error());
  auto link = LookUpLink(interface_name);
  if (!link) return Fail(link.error());
  return std::make_unique<SystemdResolvedDNSConfigurator>(interface_name, *link);
}

Status RevertSystemdResolvedLink(const std::string& interface_name) {
  if (auto st = ValidateInterfaceName(interface_name); !st) return Fail(st.error());
  // resolved forgets a link's settings when the link goes; only a live link
  // on a live resolved can still point at a dead proxy.
  if (if_nametoindex(interface_name.c_str()) == 0) return {};
  if (!IsSystemdResolvedAvailable()) return {};
  auto link = LookUpLink(interface_name);
  if (!link) return Fail(link.error());
  return RevertLink(*link);
}

}  // namespace korvel::engine::dns::platform
