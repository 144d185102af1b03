// The tunnel engine inside the up process (attached mode and the background
// child): its settings, the device-facts refresher, and the run that ends
// with a signal or with one of the engine's callbacks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/up/client/up.h"
#include "cli/internal/logger/logger.h"
#include "engine/api/status_records.h"
#include "engine/client/client.h"
#include "engine/client/settings.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::up::client {

inline constexpr char kEngineSocketPath[] = "/var/run/korvel.sock";
inline constexpr char kEngineAgent[] = "Korvel CLI";

// Trimmed, empty entries dropped, ":53" added to an entry without a colon.
std::vector<std::string> NormaliseUpstreamDNS(const std::vector<std::string>& entries);

// What the checks of the command hand to the engine run.
struct EngineRunInput {
  ClientUpCmdOpts opts;  // upstream_dns already normalised
  std::string endpoint;
  std::string id;
  std::string secret;
  bool account_mode = false;
  std::string user_token;  // account mode only
  std::string log_file;    // receives the DNS watchdog's output
  std::string obfuscation_key;  // empty: the engine's own sources
  // The background child. An engine that can start no tunnel, or that could
  // not make its tunnel, keeps its local API up with the reason, for the
  // start-up screen of the launching command (attached, the run ends with 1);
  // and its first error, an authentication failure included, also goes to
  // standard error, the launching command's pipe.
  bool background_child = false;
};

// The engine's settings without its callbacks. Run through sudo, the local
// API's owner is the invoking user (SUDO_UID).
engine::client::ClientConfig MakeClientConfig(const EngineRunInput& input);
// In account mode with the device facts and posture gathered now.
engine::client::TunnelConfig MakeTunnelConfig(const EngineRunInput& input);

// The two maps the engine sends: fingerprint and posture checks, gathered now.
struct DeviceFacts {
  nlohmann::json fingerprint;
  nlohmann::json postures;
};
DeviceFacts GatherDeviceFacts();

// Hands fresh facts to apply every interval (the first after one interval)
// until the returned function is called; that call joins the task.
using FactsSink = std::function<void(DeviceFacts)>;
std::function<void()> StartFactsRefresher(FactsSink apply, std::chrono::milliseconds interval,
                                          std::function<DeviceFacts()> gather = GatherDeviceFacts);
std::function<void()> StartFingerprinting(engine::client::Client& engine,
                                          std::chrono::milliseconds interval = std::chrono::seconds(30));

// The line that reports a refused login: "Authentication error: %d %s" with
// the server's message (the "message" of a JSON reply, else the reply
// itself), and what to do about it, for the session has most often expired.
std::string AuthErrorLine(int status, std::string_view message);

// How a run ends: the first ending the engine reports wins. Each report
// cancels the run's context; the main task then tears down and returns the
// status (EndingStatus).
class RunEnding {
 public:
  // With a writer (the background child's standard error: the launching
  // command's pipe), an authentication failure that ends the run is written
  // there too, and both it and the log take it as "Error: " and the line, as
  // the child's other failures read.
  explicit RunEnding(const task::Context& signals, std::shared_ptr<logger::Writer> command = nullptr)
      : context_(signals.WithCancel()), command_(std::move(command)) {}
  void Terminated();                                     // "Client process terminated", 0
  void AuthError(int status, const std::string& message);  // AuthErrorLine, 1
  void Exiting();                                        // "Client process exiting", 0
  // The tunnel could not be made: "Connection error: %s", 1.
  void TunnelFailed(const std::string& message);
  // The status a callback posted, or none (a signal ended the run).
  std::optional<int> Posted() const;
  const task::Context& context() const { return context_; }

 private:
  // Whether this was the first ending.
  bool Post(int status);
  task::Context context_;
  const std::shared_ptr<logger::Writer> command_;
  mutable std::mutex mu_;  // leaf; guards status_
  std::optional<int> status_;
};

// The client error of an engine that can start no tunnel at all (its
// obfuscation key is missing or malformed), recorded by Init; none otherwise.
std::optional<engine::api::ClientError> StartBlocked(engine::client::Client& client);
// The client error of an engine that could not make the tunnel the server
// sent it (its interface, its device, its DNS responder), while no tunnel
// is up; none otherwise.
std::optional<engine::api::ClientError> TunnelNotMade(const engine::api::StatusResponse& status);

// The process's status at the end of a run: 1 when the engine recorded an
// expired authentication, whichever callback came first (both start on tasks
// of their own), else what was posted, 0 for a signal.
int EndingStatus(std::optional<int> posted, const std::optional<engine::api::ClientError>& recorded);

struct EngineRunOptions {
  engine::client::EngineOptions engine;
  std::chrono::milliseconds fingerprint_interval{std::chrono::seconds(30)};
  // How often an attached run looks for a tunnel that could not be made.
  std::chrono::milliseconds tunnel_check_interval{std::chrono::milliseconds(200)};
  std::function<bool()> is_root = [] { return geteuid() == 0; };
};

// Requires root, starts the engine (Init, StartApi, StartTunnel on a task),
// waits for a signal of `signals` or an ending the engine reports, tears
// down and returns the process's status (0 or 1). An engine that can start
// no tunnel (StartBlocked) is reported as "Error: <its message>" and ends the
// run with 1 at once, and one that could not make its tunnel (TunnelNotMade)
// ends it with 1 once that is seen ("Connection error: <its message>"),
// unless input.background_child. Errors before the engine exists are
// reported through the console logger and returned; so is a local
// API that cannot listen, after the engine was closed: an engine that no
// command can see or stop must not stay behind.
Result<int> RunEngine(const task::Context& signals, const EngineRunInput& input, EngineRunOptions options = {});

}  // namespace korvel::cli::cmd::up::client
