/*
 * Points the host's DNS at a single proxy address through the back-end that manages it, and undoes
 * that later. Set-up cleans leftovers of an earlier run, detects the manager, creates its back-end
 * or falls back to the file-based one, and applies the address. The chosen back-end is kept in one
 * process-wide slot, filled before DNS is changed; restore and forced reset take it from there and
 * empty it. A forced reset also works with an empty slot, because the stale-state clean-ups and
 * the resolved revert do not use it.
 */
#include "engine/dns/override/override.h"

#include <memory>
#include <mutex>

#include "engine/dns/platform/configurator.h"
#include "engine/dns/platform/detect.h"
#include "engine/dns/platform/log.h"

namespace korvel::engine::dns::override {

using namespace platform;

namespace {

// The back-end of the last set-up. Not meant for concurrent use (see the
// header); the mutex only keeps a misuse from tearing the pointer.
struct Active {
  std::mutex mu;  // guards configurator; leaf lock, never held across a back-end call
  // Shared, so the copy GetActive hands out stays alive during a back-end call made without the
  // lock, even if the slot is replaced meanwhile. Null means there is nothing to restore.
  std::shared_ptr<DNSConfigurator> configurator;
};
Active& ActiveState() {
  static Active active;
  return active;
}
std::shared_ptr<DNSConfigurator> GetActive() {
  std::lock_guard lock(ActiveState().mu);
  return ActiveState().configurator;
}
void SetActive(std::shared_ptr<DNSConfigurator> c) {
  std::lock_guard lock(ActiveState().mu);
  ActiveState().configurator = std::move(c);
}

// "%v" of a list: the elements in brackets, separated by blanks.
template <class T, class Fn>
std::string ListText(const std::vector<T>& items, Fn text) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + text(items[i]);
  return out + "]";
}
std::string ServersText(const std::vector<IPAddress>& servers) {
  return ListText(servers, [](const IPAddress& ip) { return ip.String(); });
}

Status SetDNS(const IPAddress& proxy, DNSConfigurator& configurator) {
  // The current servers are read for the log alone, so a failure here does not stop the set-up.
  if (auto current = configurator.GetCurrentDNS(); !current) {
    LogWarn("Could not get current DNS: {}", current.error());
  } else {
    LogInfo("Current DNS servers: {}", ServersText(*current));
  }
  std::vector<IPAddress> servers{proxy};
  LogInfo("Setting DNS servers to: {}", ServersText(servers));
  // The previous servers come back just to be logged; undoing the change is left to the back-end's
  // own RestoreDNS.
  auto before = configurator.SetDNS(servers);
  if (!before) return Fail(Wrap(before.error(), "failed to set DNS"));
  LogInfo("Original DNS servers backed up: {}", ServersText(*before));
  return {};
}

// Ties a detected manager to the function that creates its back-end and to the name used in the
// log.
struct ManagedBackend {
  DNSManagerType type;
  Result<std::unique_ptr<DNSConfigurator>> (*create)(const std::string&);
  const char* label;
};

}  // namespace

Status SetupDNSOverride(const std::string& interface_name, const IPAddress& proxy) {
  // Cleaning comes before detection and before the back-end looks at the current servers, so that
  // a dead proxy left by an earlier run is not taken for the original setting. A failure is logged
  // and set-up goes on.
  if (auto st = CleanupStaleState(interface_name); !st) {
    LogWarn("Pre-setup stale DNS cleanup failed (continuing): {}", st.error());
  }
  DNSManagerType type = DetectDNSManager(interface_name);
  LogInfo("Detected DNS manager: {}", String(type));

  static const ManagedBackend kManaged[] = {
      {DNSManagerType::DNSManagerSystemdResolved, NewSystemdResolvedDNSConfigurator, "systemd-resolved"},
      {DNSManagerType::DNSManagerNetworkManager, NewNetworkManagerDNSConfigurator, "NetworkManager"},
      {DNSManagerType::DNSManagerResolvconf, NewResolvconfDNSConfigurator, "resolvconf"},
  };
  for (const auto& backend : kManaged) {
    // At most one row matches. A manager without a row, or one whose back-end cannot be created,
    // ends up at the file-based back-end below the loop.
    if (backend.type != type) continue;
    auto created = backend.create(interface_name);
    if (created) {
      std::shared_ptr<DNSConfigurator> configurator = std::move(*created);
      // Stored before SetDNS runs: if that fails half-way, RestoreDNSOverride still has a back-end
      // to undo the partial change with.
      SetActive(configurator);
      LogInfo("Using {} DNS configurator", backend.label);
      return SetDNS(proxy, *configurator);
    }
    LogWarn("Failed to create {} configurator: {}, falling back", backend.label, created.error());
  }

  auto file = NewFileDNSConfigurator();
  if (!file) {
    // Its restore needs nothing from the creation: it works on fixed paths,
    // so a later restore still finds what a partial run left.
    auto fallback = NewFileDNSConfiguratorForRestore();
    // The slot is filled although set-up reports an error, so a caller that gets a failure can
    // still call RestoreDNSOverride.
    SetActive(std::move(fallback));
    return Fail(Wrap(file.error(), "failed to create file DNS configurator"));
  }
  std::shared_ptr<DNSConfigurator> configurator = std::move(*file);
  SetActive(configurator);
  LogInfo("Using file-based DNS configurator");
  return SetDNS(proxy, *configurator);
}

// Does nothing and succeeds when the slot is empty, so calling it twice is fine.
Status RestoreDNSOverride() {
  auto configurator = GetActive();
  if (!configurator) {
    LogDebug("No DNS configurator to restore");
    return {};
  }
  LogInfo("Restoring original DNS configuration");
  // On failure the slot keeps its back-end, which lets a later call try again.
  if (auto st = configurator->RestoreDNS(); !st) return Fail(Wrap(st.error(), "failed to restore DNS"));
  LogInfo("DNS configuration restored successfully");
  // Nothing is left to undo, so a second teardown has nothing to report.
  SetActive(nullptr);
  return {};
}

// Runs the three clean-ups independently: one that fails is noted and the next still runs, as
// leftovers of several back-ends may exist side by side. The failures are joined into a single
// error at the end, so the caller sees success just when none failed.
Status CleanupStaleState(const std::string& interface_name) {
  std::vector<Error> errors;
  if (auto st = CleanupStaleNetworkManagerDNS(); !st) {
    LogWarn("Failed to cleanup stale NetworkManager DNS config: {}", st.error());
    errors.push_back(Wrap(st.error(), "NetworkManager cleanup"));
  } else {
    LogDebug("NetworkManager DNS cleanup completed");
  }
  if (auto st = CleanupStaleResolvconfDNS(interface_name); !st) {
    LogWarn("Failed to cleanup stale resolvconf DNS config: {}", st.error());
    errors.push_back(Wrap(st.error(), "resolvconf cleanup"));
  } else {
    LogDebug("resolvconf DNS cleanup completed");
  }
  if (auto st = CleanupStaleFileDNS(); !st) {
    LogWarn("Failed to cleanup stale file-based DNS config: {}", st.error());
    errors.push_back(Wrap(st.error(), "file DNS cleanup"));
  } else {
    LogDebug("File-based DNS cleanup completed");
  }
  if (errors.empty()) {
    LogInfo("Stale DNS state cleanup completed successfully");
    return {};
  }
  return Fail(Errorf("some DNS cleanup operations failed: {}",
                     ListText(errors, [](const Error& e) { return e.What(); })));
}

// Tries each step whatever the earlier ones gave, and returns the first error among the clean-ups
// and the resolved revert. If both fail, the clean-up error is returned and the revert's is just
// logged.
Status ForceResetDNS(const std::string& interface_name) {
  LogInfo("Forcing DNS reset on Linux/FreeBSD (interface={})", interface_name);
  Status result = CleanupStaleState(interface_name);
  // The clean-ups have no systemd-resolved step; a live link would otherwise
  // keep pointing resolved at the dead proxy.
  if (auto st = RevertSystemdResolvedLink(interface_name); !st) {
    LogWarn("Failed to revert systemd-resolved link settings: {}", st.error());
    if (result) result = Fail(Wrap(st.error(), "systemd-resolved revert"));
  }
  if (auto configurator = GetActive()) {
    // A failed restore is logged but does not change the result, and the slot is emptied either
    // way, unlike in RestoreDNSOverride, where a failure keeps it.
    if (auto st = configurator->RestoreDNS(); !st) LogWarn("ForceResetDNS: in-memory restore failed: {}", st.error());
    SetActive(nullptr);
  }
  return result;
}

}  // namespace korvel::engine::dns::override
