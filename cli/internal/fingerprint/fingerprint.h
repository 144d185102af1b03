// What the device tells the service about itself: facts, security posture and
// the platform fingerprint that identifies it.
//
// Nothing here fails: a fact that cannot be read is an empty string, a posture
// that cannot be measured is false.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::cli::fingerprint {

struct Fingerprint {
  std::string Username;
  std::string Hostname;
  std::string Platform;
  std::string OSVersion;
  std::string KernelVersion;
  std::string Architecture;
  std::string DeviceModel;
  std::string SerialNumber;
  std::string PlatformFingerprint;
};

struct PostureChecks {
  bool BiometricsEnabled = false;
  bool DiskEncrypted = false;
  bool FirewallEnabled = false;
  bool AutoUpdatesEnabled = false;
  bool TpmAvailable = false;
  bool WindowsDefenderEnabled = false;
  bool MacOSSIPEnabled = false;
  bool MacOSGatekeeperEnabled = false;
  bool MacOSFirewallStealthMode = false;
  bool LinuxAppArmorEnabled = false;
  bool LinuxSELinuxEnabled = false;
};

using Map = json::OrderedJson;

// Every key of the record, empty and false values included; an absent record
// gives an empty map.
Map ToMap(const Fingerprint* fingerprint);
Map ToMap(const PostureChecks* checks);

// Where the facts come from. Tests point these at a fake system.
struct Sources {
  std::string root = "/";         // prefix of /etc, /proc, /sys, /dev, /var
  // Where the tools are looked up; empty: the trusted search path as root,
  // else $PATH. As root the tools get only PATH and LC_ALL=C.
  std::string search_path;
  std::string user_config_dir;    // empty: $XDG_CONFIG_HOME, else $HOME/.config
};

class Prober {
 public:
  explicit Prober(Sources sources = {});

  Fingerprint GatherFingerprintInfo();
  PostureChecks GatherPostureChecks();
  // Computed once per Prober (the platform fingerprint file, else the
  // hardware, else the device id); later calls return the same text.
  std::string PlatformFingerprint();
  Result<std::map<std::string, std::string>> ParseOSRelease() const;

  // The hardware fingerprint candidate (empty without a machine id).
  std::string ComputeHwFingerprint() const;
  // candidate when valid, else the digest of the device id, else "".
  std::string EnsureFingerprint(const std::string& candidate) const;

 private:
  Fingerprint GatherFacts() const;
  std::string Path(std::string_view absolute) const;
  // Runs a tool; nullopt when it is missing, fails or exits non-zero.
  std::optional<std::string> RunTool(const std::string& program, const std::vector<std::string>& args) const;
  bool HasTool(const std::string& program) const;
  std::string SearchPath() const;
  std::string DetectOSVersion() const;
  bool IsFirewallEnabled() const;

  Sources sources_;
  std::once_flag platform_once_;
  std::string platform_fingerprint_;
};

// The process-wide prober on the real system.
Prober& DefaultProber();
inline Fingerprint GatherFingerprintInfo() { return DefaultProber().GatherFingerprintInfo(); }
inline PostureChecks GatherPostureChecks() { return DefaultProber().GatherPostureChecks(); }
inline std::string PlatformFingerprint() { return DefaultProber().PlatformFingerprint(); }

// SHA-256 of the sorted, lower-cased, non-empty inputs joined with "|".
std::string MachineFingerprint(std::vector<std::string> inputs);
// "vendor=...|model_name=...": the first processor's identifying keys.
std::string CpuFingerprint(std::string_view cpuinfo);

}  // namespace korvel::cli::fingerprint
