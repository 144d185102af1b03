// The world of one end-to-end scenario: a private host (sandbox.h), the
// organisation's server on the client's loopback (the fake control server in
// front of the fake portal, one base address as the real server has), sites
// behind the obfuscation shim (site.h), and the built korvel program run as a
// user would run it, as root or as an unprivileged user with a NOPASSWD sudo
// rule. Each scenario asserts what the user sees (status, output, status
// --json) and what the host holds (HostState).
//
// One test thread drives a World; korvel runs that must overlap the
// registration go through RunKorvelWhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "tests/e2e/harness/sandbox.h"
#include "tests/e2e/harness/site.h"
#include "tests/fixtures/control_server/control_server.h"
#include "tests/fixtures/paths/program_copy.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::e2e {

struct WorldOptions {
  int sites = 1;
};

// The unprivileged user of a scenario.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

struct KorvelRun {
  bool as_user = false;      // as the scenario's user (AddUser first)
  // With as_user: `sudo VAR=value ... korvel ...`, as a user types it: sudo
  // keeps only the variables given to it so (the plain ones and env).
  bool sudo = false;
  std::string input;         // standard input; empty: /dev/null
  std::map<std::string, std::string> env;  // added to the plain environment
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// What the host holds that a tunnel changes.
struct HostState {
  std::vector<std::string> links;      // interface names
  std::vector<std::string> addresses;  // "dev address/prefix"
  std::vector<std::string> routes;     // "dst dev", every table
  std::vector<std::string> listening;  // listening sockets, `ss -Hlnpuxt` lines
  std::vector<std::string> korvel_processes;  // command lines of running korvel programs
  std::string resolv_conf;
  friend bool operator==(const HostState&, const HostState&) = default;
};

class World {
 public:
  static Result<std::unique_ptr<World>> Create(const WorldOptions& options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  testing::ControlServer& control() { return *control_; }
  testing::FakePortal& portal() { return *portal_; }
  Site& site(size_t index = 0) { return *sites_.at(index); }
  const std::string& scratch() const { return sandbox_->scratch(); }
  // The organisation's server: what `login` and `up` are given.
  const std::string& server_url() const { return control_->base_url(); }
  // root's HOME in the scenario.
  const std::string& home() const { return home_; }
  // The built program as the scenario runs it: a copy on the scenario's /tmp
  // that its user can reach wherever the checkout lies.
  const std::string& korvel_path() const { return korvel_->path(); }

  // Makes the unprivileged user "korvel-e2e" with its HOME and a NOPASSWD rule.
  Status AddUser();
  const User& user() const { return user_; }

  // Serves SSH on the site (Site::StartSshd) and scripts the portal's signing
  // for it as the real portal answers: a certificate of the sshd's CA for the
  // scenario's user, valid 5 minutes, one round-trip message that completes,
  // the site's alias as the host and the site to wait for. The host key goes
  // into the user's known_hosts (AddUser first: root's home is the host's).
  Status ServeSSH(Site& site);

  // The built program with a plain environment (HOME, PATH, no colour, no
  // update check) plus run.env.
  proc::RunResult Korvel(std::vector<std::string> args, const KorvelRun& run = {});
  // The command that runs korvel that way (for tmux and Spawn).
  proc::Command KorvelCommand(std::vector<std::string> args, const KorvelRun& run = {}) const;
  // The same as a sh command line.
  std::string KorvelShellLine(const std::vector<std::string>& args, const KorvelRun& run = {}) const;
  // Runs korvel on a thread of its own while `meanwhile` drives the world on
  // this one; returns korvel's result once both ended.
  proc::RunResult RunKorvelWhile(std::vector<std::string> args, const std::function<void()>& meanwhile,
                                 const KorvelRun& run = {});

  // A token login to the server; the portal answers what an account needs
  // (health, client profile, user profile, the sites' aliases as granted
  // resources) from the start.
  Status Login(const std::string& token = "pat-e2e", const KorvelRun& run = {});
  // Waits for the next "client/wg/register", lets its key into every site and
  // answers "client/wg/connect" with the sites; returns the engine's public key.
  Result<std::string> AnswerRegistration(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  nlohmann::json ConnectMessage() const;

  // The engine's record from `korvel status --json` (as root), parsed.
  Result<nlohmann::json> EngineStatus();
  // Polls the status until pred holds; the last status seen is in the error.
  Result<nlohmann::json> WaitForStatus(const std::function<bool(const nlohmann::json&)>& pred,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls until the engine reports the site's peer connected.
  Result<nlohmann::json> WaitForSiteConnected(const Site& site,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls until no engine answers on the socket.
  bool WaitForEngineGone(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Polls until cond holds (every 50 ms).
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

  // `ip -j <args>` in the client namespace, parsed.
  Result<nlohmann::json> Ip(std::vector<std::string> args) const;
  HostState Host() const;
  // Process ids whose command line holds text (the scenario's own fixtures too).
  std::vector<pid_t> ProcessesWith(const std::string& text) const;
  // Every process's command line, NUL bytes as spaces.
  std::vector<std::string> CommandLines() const;

 private:
  World() = default;
  void ScriptPortal();

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<test_paths::ProgramCopy> korvel_;  // made on the sandbox's /tmp, gone before it
  std::unique_ptr<testing::FakePortal> portal_;
  std::unique_ptr<testing::ControlServer> control_;
  std::vector<std::unique_ptr<Site>> sites_;
  std::string key_hex_;
  std::string home_;
  User user_;
  int registrations_answered_ = 0;
};

// Expects that no engine, watchdog, interface, address, route, listening
// socket or DNS change is left of a tunnel that ended (a dead socket file may
// stay), against the state before it began.
void ExpectHostRestored(World& world, const HostState& before);

}  // namespace korvel::e2e
