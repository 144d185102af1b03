// The two records that configure the engine: ClientConfig for the engine
// process (given once to Init) and TunnelConfig for one tunnel run (given to
// StartTunnel or RestartTunnel). Both live only in memory; the engine keeps
// copies, so a caller may change or drop its records after the call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace korvel::engine::client {

// The client error of an engine that can start no tunnel for want of its
// obfuscation key.
inline constexpr char kObfuscationKeyUnavailableCode[] = "OBFUSCATION_KEY_UNAVAILABLE";

struct ClientConfig {
  // "debug", "info", "warn", "error", "fatal" in any letter case; anything
  // else means info.
  std::string LogLevel;
  // An optional rotating log file that receives every engine line besides
  // standard output. Size in megabytes, age in days; 0 or less: 10, 3 and 7.
  std::string LogFilePath;
  int LogMaxSize = 0;
  int LogMaxBackups = 0;
  int LogMaxAge = 0;
  bool LogCompress = false;
  bool EnableAPI = false;  // nothing reads it
  // The local API listens on the TCP address when set, else on the socket.
  std::string HTTPAddr;
  std::string SocketPath;
  // Besides root, the only user who may use more of the local API than
  // GET "/health" (under sudo the invoking user). Unset: the process's uid.
  std::optional<uid_t> APIOwnerUID;
  // The obfuscation key, 32 hexadecimal digits. Empty: the variable
  // KORVEL_OBFUSCATION_KEY, else the root-owned key file. The first engine of
  // the process fixes the key for the process. Without a valid key Init still
  // succeeds and the local API serves, but no tunnel starts: the status
  // carries the client error kObfuscationKeyUnavailableCode with the reason.
  std::string ObfuscationKey;
  // What a message about ObfuscationKey calls it: where the embedding
  // program took it from. Empty: "the engine settings".
  std::string ObfuscationKeyOrigin;
  std::string Version;
  std::string Agent;
  // 0: 3 s.
  std::chrono::nanoseconds WakeUpDebounce{0};
  bool SkipPermissionCheck = false;
  // Acknowledged only: this build has no profiler to serve.
  std::string PprofAddr;
  // The engine's reports to the program that embeds it. An unset callback
  // is skipped. Except OnExit, each runs on a task of its own and may end the
  // process.
  std::function<void()> OnRegistered;
  std::function<void()> OnConnected;
  // At most once per tunnel run.
  std::function<void()> OnTerminated;
  // Before OnTerminated, which starts only after it returned.
  std::function<void(int status, const std::string& message)> OnAuthError;
  std::function<void(const std::string& code, const std::string& message)> OnClientError;
  // Inline, on the local API's exit task.
  std::function<void()> OnExit;
  // Inline, in Init: a warning for the embedding program's user (an
  // obfuscation key file that others may read). Unset: the engine logs it.
  std::function<void(const std::string& message)> OnWarning;
  // Empty: the engine process's own executable.
  std::string WatchdogExecutable;
  // Empty: no watchdog is started.
  std::vector<std::string> WatchdogSubcommand;
  // Empty: the watchdog's output is discarded.
  std::string WatchdogLogFile;
};

// The device facts and posture maps: a JSON object, or absent.
using MetaMap = std::optional<nlohmann::json>;

struct TunnelConfig {
  std::string Endpoint;  // base address of the control server
  std::string ID;
  std::string Secret;
  std::string UserToken;
  int MTU = 0;
  std::string DNS;  // an address without port
  std::vector<std::string> UpstreamDNS;  // "host:port" entries
  std::vector<std::string> PublicDNS;
  std::string InterfaceName;
  std::vector<std::string> MatchDomains;
  bool Holepunch = false;
  bool ForceRelay = false;
  std::chrono::nanoseconds PingIntervalDuration{0};  // nothing reads it
  std::chrono::nanoseconds PingTimeoutDuration{0};   // nothing reads it
  // An inherited, open TUN descriptor; 0: the interface is created by name.
  uint32_t FileDescriptorTun = 0;
  uint32_t FileDescriptorUAPI = 0;
  bool EnableUAPI = false;
  bool OverrideDNS = false;
  bool TunnelDNS = false;
  // The embedding program manages the system DNS: no override, no restore,
  // no watchdog.
  bool NativeDNSManaged = false;
  MetaMap InitialFingerprint;
  MetaMap InitialPostures;
  bool DisableRelay = false;  // nothing reads it
  bool PreferLocalRoutes = false;

  // A deep copy: every member is a value, lists and maps included, so the
  // copy shares nothing with this record; absent maps stay absent.
  TunnelConfig Clone() const { return *this; }
};

// The record as "%+v" prints it, with Secret and UserToken left out.
std::string DescribeForLog(const TunnelConfig& config);

}  // namespace korvel::engine::client
