/*
 * Sets up, drives and tears down one scenario. Create starts the sandbox, the program copy, the
 * portal, the control server in front of it and then the sites, as later parts need the key,
 * folder or address of earlier ones. Korvel runs get their words and environment from
 * KorvelCommand, directly or as a shell line. A tunnel comes up in steps: Login, a korvel run that
 * registers, AnswerRegistration, which opens the sites and replies, then WaitForSiteConnected,
 * which polls the status. Host takes a picture of the machine, and ExpectHostRestored compares one
 * from before with one from after.
 */
#include "tests/e2e/harness/world.h"

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fixtures/paths/paths.h"
#include "tests/fixtures/tmux/tmux_session.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kUserName = "korvel-e2e";
constexpr const char* kPlainPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// args must hold at least the program's name. The result comes back unjudged and with the two
// output streams apart, so Ip can parse one and quote the other in its error.
proc::RunResult RunHere(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
  return proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                   {.timeout = timeout});
}

// For set-up steps that have to succeed. Both streams land in out, so the error quotes the tool's
// complaint wherever it was written.
Status Must(std::vector<std::string> args) {
  auto done = proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                        {.combine_output = true});
  if (!done.status) return Fail(Wrapf(done.status.error(), "{}: {}", fmt::join(args, " "), done.out));
  return {};
}

}  // namespace

Result<std::unique_ptr<World>> World::Create(const WorldOptions& options) {
  std::unique_ptr<World> world(new World());
  // The same key goes to the sandbox and to every site, so it has to exist before either starts.
  world->key_hex_ = testing::RandomKeyHex();
  auto sandbox = Sandbox::Create(world->key_hex_);
  if (!sandbox) return Fail(sandbox.error());
  world->sandbox_ = std::move(*sandbox);
  world->korvel_ = std::make_unique<test_paths::ProgramCopy>(test_paths::BinaryDir() + "/korvel");
  // scratch() reads sandbox_, so no path below it can be formed until the sandbox is stored.
  world->home_ = world->scratch() + "/root-home";
  std::filesystem::create_directories(world->home_);

  world->portal_ = std::make_unique<testing::FakePortal>();
  if (!world->portal_->ok()) return Failf("the fake portal did not start");
  // The control server is given the portal's address at its start, which is why the portal comes
  // up first.
  auto control = testing::ControlServer::Start({.portal = world->portal_->base_url()});
  if (!control) return Fail(Wrap(control.error(), "the fake control server did not start"));
  world->control_ = std::move(*control);
  // Site::Start takes 1 to 9, so options.sites may be at most 9. site(0) is the site numbered 1,
  // with id 101.
  for (int i = 1; i <= options.sites; ++i) {
    auto site = Site::Start(i, world->key_hex_, world->scratch());
    if (!site) return Fail(site.error());
    world->sites_.push_back(std::move(*site));
  }
  // The portal's resource list is built from sites_ once, here, so the sites have to be complete
  // by now.
  world->ScriptPortal();
  return world;
}

World::~World() {
  // Whatever korvel left running (an engine, its watchdog) is ended before
  // the servers and sites go; the PID namespace catches the rest when the
  // scenario binary ends.
  for (pid_t pid : ProcessesWith(korvel_path())) ::kill(pid, SIGKILL);
  // kill returns before the process is gone. One that is still a zombie has an empty command line
  // and no longer counts. After 5 s the teardown goes on regardless.
  WaitUntil([this] { return ProcessesWith(korvel_path()).empty(); }, 5s);
  // Goes backwards through Create: the control server before the portal it points to, the program
  // copy before the sandbox whose /tmp holds it.
  sites_.clear();
  control_.reset();
  portal_.reset();
  korvel_.reset();
  sandbox_.reset();
}

Status World::AddUser() {
  user_.name = kUserName;
  user_.home = scratch() + "/user-home";
  if (auto made = Must({"useradd", "-M", "-d", user_.home, "-s", "/bin/sh", user_.name}); !made) return made;
  // getpwnam returns a pointer to storage that later calls may overwrite, so the ids are copied
  // out straight away.
  const passwd* entry = ::getpwnam(user_.name.c_str());
  if (entry == nullptr) return Failf("useradd made no user {}", user_.name);
  user_.uid = entry->pw_uid;
  user_.gid = entry->pw_gid;
  std::filesystem::create_directories(user_.home);
  // useradd ran with -M and made no home, so root made it just above; without the change of owner
  // the user could not write in it.
  if (::chown(user_.home.c_str(), user_.uid, user_.gid) != 0) return Fail(ErrnoError(errno));
  // useradd leaves the password "!", which sshd without PAM takes for a
  // locked account and refuses even a certificate; "*" has no password and
  // is not locked.
  if (auto unlocked = Must({"usermod", "-p", "*", user_.name}); !unlocked) return unlocked;
  // Without a password prompt a scripted `sudo korvel` does not hang. sudo rejects a sudoers file
  // that everyone may write, so the mode is read-only.
  return WriteFile("/etc/sudoers.d/korvel-e2e", user_.name + " ALL=(root) NOPASSWD: ALL\n", 0440);
}

Status World::ServeSSH(Site& site) {
  if (user_.name.empty()) return Failf("ServeSSH needs the scenario's user (AddUser)");
  if (auto started = site.StartSshd(fmt::format("{}/sshd-{}", scratch(), site.name())); !started) return started;
  const std::string ssh_folder = user_.home + "/.ssh";
  // The host key is filed under the alias because the signing answer below gives the alias as
  // sshHost, and ssh looks a host key up by the name it connects to.
  if (auto written = WriteFile(ssh_folder + "/known_hosts", site.sshd()->KnownHostsLine(site.alias()) + "\n", 0600);
      !written) {
    return written;
  }
  // Both were written by root, and the user's own ssh has to read them.
  for (const std::string& path : {ssh_folder, ssh_folder + "/known_hosts"}) {
    if (::chown(path.c_str(), user_.uid, user_.gid) != 0) return Fail(Wrap(ErrnoError(errno), "chown " + path));
  }
  if (::chmod(ssh_folder.c_str(), 0700) != 0) return Fail(Wrap(ErrnoError(errno), "chmod " + ssh_folder));
  // Ties the two answers together: the signing answer names message 5, and the second route serves
  // /api/ws/round-trip-message/5.
  constexpr int64_t kMessageId = 5;
  const json data = {{"sshHost", site.alias()},
                     {"sshUsername", user_.name},
                     {"siteId", site.site_id()},
                     {"messageId", kMessageId},
                     {"keyId", "e2e-" + user_.name}};
  // sshd accepts a certificate only for a login name among its principals, so principals and
  // sshUsername both carry user_.name.
  portal_->Route("POST", "/api/ssh/sign-key",
                 testing::Answer{.body = json({{"code", 0}, {"message", "ok"}, {"data", data}}).dump(),
                                 .sign = {{"ca", site.sshd()->ca_key()}, {"principals", user_.name},
                                          {"validity", "+5m"}}});
  portal_->RouteJson("GET", fmt::format("/api/ws/round-trip-message/{}", kMessageId),
                     {{"code", 0}, {"data", {{"messageId", kMessageId}, {"complete", true}}}});
  return {};
}

// Wraps the command from the inside out: korvel, then sudo, then setpriv. With as_user and sudo,
// {"status"} becomes `setpriv --reuid U --regid G --init-groups -- sudo LANG=C.UTF-8 ...
// <korvel_path> status`. Without as_user korvel runs directly and run.sudo has no effect.
proc::Command World::KorvelCommand(std::vector<std::string> args, const KorvelRun& run) const {
  std::map<std::string, std::string> vars = {{"PATH", kPlainPath},
                                             {"NO_COLOR", "1"},
                                             {"KORVEL_DISABLE_UPDATE_CHECK", "1"},
                                             {"KORVEL_VERSIONS_URL", testing::RefusedLoopbackURL() + "/version.json"},
                                             {"HOME", run.as_user ? user_.home : home_},
                                             {"USER", run.as_user ? user_.name : "root"},
                                             {"LANG", "C.UTF-8"}};
  // Laid over the defaults last, so a test can replace any of them, HOME and PATH included.
  for (const auto& [name, value] : run.env) vars[name] = value;
  proc::Command command{.program = korvel_path(), .args = std::move(args)};
  for (const auto& [name, value] : vars) command.env.push_back(name + "=" + value);
  if (run.as_user && run.sudo) {
    std::vector<std::string> words;
    for (const auto& [name, value] : vars) {
      // These three are left to sudo's own policy, as when a user types the command.
      if (name != "HOME" && name != "USER" && name != "PATH") words.push_back(name + "=" + value);
    }
    words.push_back(command.program);
    words.insert(words.end(), command.args.begin(), command.args.end());
    command.program = "sudo";
    command.args = std::move(words);
  }
  // Has to follow the sudo step: setpriv must be outermost, or root would start sudo and the
  // user's sudoers rule would go unused. --init-groups swaps root's supplementary groups for the
  // user's, and `--` keeps korvel's flags from being read as setpriv's.
  if (run.as_user) {
    std::vector<std::string> words = {"--reuid", std::to_string(user_.uid), "--regid", std::to_string(user_.gid),
                                      "--init-groups", "--", command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    command.program = "setpriv";
    command.args = std::move(words);
  }
  return command;
}

// Each variable and word is quoted on its own, so blanks and quotes in an argument survive the
// shell. `env -i` drops what that shell exported, tmux's variables for one.
std::string World::KorvelShellLine(const std::vector<std::string>& args, const KorvelRun& run) const {
  const proc::Command command = KorvelCommand(args, run);
  std::string line = "env -i";
  for (const auto& var : command.env) line += " " + testing::ShellQuote(var);
  // env -i leaves no PATH to find a bare program name on.
  line += " " + testing::ShellQuote(proc::LookPath(command.program, command.search_path).value_or(command.program));
  for (const auto& arg : command.args) line += " " + testing::ShellQuote(arg);
  return line;
}

proc::RunResult World::Korvel(std::vector<std::string> args, const KorvelRun& run) {
  return proc::Run(task::Context::Background(), KorvelCommand(std::move(args), run),
                   {.input = run.input, .timeout = run.timeout});
}

proc::RunResult World::RunKorvelWhile(std::vector<std::string> args, const std::function<void()>& meanwhile,
                                      const KorvelRun& run) {
  proc::RunResult result;
  // The thread uses args, run and result by reference, so it is joined before they go out of
  // scope, and result is read only after the join. meanwhile has to return normally: an exception
  // from it would destroy a thread that is still joinable, which ends the program.
  std::thread korvel([&] { result = Korvel(std::move(args), run); });
  meanwhile();
  korvel.join();
  return result;
}

void World::ScriptPortal() {
  portal_->Route("GET", "/healthz", {.status = 200, .body = "ok"});
  // userId 7 here and id 7 in the user profile are one account; keep them equal.
  portal_->RouteJson("GET", "/api/client/profile", {{"code", 0}, {"data", {{"clientId", 42}, {"userId", 7}}}});
  portal_->RouteJson("GET", "/api/user/profile",
                     {{"code", 0}, {"data", {{"id", 7}, {"username", "ann"}, {"email", "ann@corp.test"}}}});
  json resources = json::array();
  for (const auto& site : sites_) {
    resources.push_back({{"name", site->name()},
                         {"mode", "host"},
                         {"alias", site->alias()},
                         {"aliasAddress", site->lan_address()},
                         {"destination", site->lan_address()},
                         {"destinationPort", 22}});
  }
  portal_->RouteJson("GET", "/api/app/my-apps",
                     {{"code", 0}, {"data", {{"list", json::array()}, {"privateResources", resources}}}});
}

Status World::Login(const std::string& token, const KorvelRun& run) {
  auto login = Korvel({"login", "--token", token, "-e", server_url()}, run);
  if (!login.status) return Fail(Wrapf(login.status.error(), "korvel login: {}{}", login.out, login.err));
  return {};
}

json World::ConnectMessage() const {
  json sites = json::array();
  for (const auto& site : sites_) sites.push_back(site->Config());
  return {{"type", "client/wg/connect"},
          {"data", {{"sites", sites}, {"tunnelIP", kClientTunnelCIDR}, {"utilitySubnet", kUtilitySubnet}}}};
}

Result<std::string> World::AnswerRegistration(std::chrono::milliseconds timeout) {
  // Messages pile up on the server, so the wait is for a count. After one answered registration it
  // waits for the second, and the old one is not answered again.
  if (auto seen = control_->Wait("messages", registrations_answered_ + 1, timeout, "client/wg/register"); !seen) {
    return Fail(Wrap(seen.error(), "no registration reached the server"));
  }
  auto messages = control_->Messages();
  if (!messages) return Fail(messages.error());
  std::string key;
  // The loop runs to the end on purpose: the last registration in the list gives the key.
  for (const auto& message : *messages) {
    if (message.value("type", "") == "client/wg/register") key = message["data"].value("publicKey", "");
  }
  if (key.empty()) return Failf("the registration carried no public key");
  // The sites learn the key before the engine learns of the sites; the other way round, its first
  // handshake could reach a site that does not know it yet.
  for (const auto& site : sites_) {
    if (auto allowed = site->AllowClient(key); !allowed) return Fail(allowed.error());
  }
  if (auto sent = control_->Send(ConnectMessage()); !sent) return Fail(sent.error());
  // Counted only once the reply is out, so after a failure the same registration can be answered
  // by another call.
  ++registrations_answered_;
  return key;
}

Result<json> World::EngineStatus() {
  auto run = Korvel({"status", "--json"}, {.timeout = 15s});
  if (!run.status) return Fail(Wrapf(run.status.error(), "korvel status --json: {}{}", run.out, run.err));
  // Standard output is the record alone; the account line is on standard error.
  json parsed = json::parse(run.out, nullptr, false);
  // The parse gives a discarded value instead of throwing. Other JSON than an object is turned
  // down too, since the predicates look up keys by name.
  if (parsed.is_discarded() || !parsed.is_object()) return Failf("korvel status --json printed no JSON: {:?}", run.out);
  return parsed;
}

Result<json> World::WaitForStatus(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "none";
  for (;;) {
    auto status = EngineStatus();
    if (status && pred(*status)) return *status;
    // A failed call does not end the wait, as the engine may still be starting; its error becomes
    // the last thing seen.
    last = status ? status->dump() : status.error().What();
    // Checked only after a full status call, so there is at least one look even with a zero
    // timeout, and the return may come later than the deadline by the length of that call.
    if (std::chrono::steady_clock::now() > deadline) return Failf("status never matched; last: {}", last);
    std::this_thread::sleep_for(200ms);
  }
}

Result<json> World::WaitForSiteConnected(const Site& site, std::chrono::milliseconds timeout) {
  const std::string id = std::to_string(site.site_id());
  return WaitForStatus(
      [&](const json& s) {
        // Peers are keyed by the site id as text, "101" for site 1. The contains checks come first
        // because operator[] on a const json must not be given a missing key.
        return s.contains("peers") && s["peers"].contains(id) && s["peers"][id].value("connected", false);
      },
      timeout);
}

bool World::WaitForEngineGone(std::chrono::milliseconds timeout) {
  return WaitUntil(
      [] {
        // curl prints 000 as the code when it cannot connect, which ends the wait. Only a 200
        // within 2 s counts as a living engine.
        auto health = RunHere({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                               "--unix-socket", "/var/run/korvel.sock", "http://engine/health"});
        return health.out != "200";
      },
      timeout);
}

// Waits for the engine and its processes to end before taking the second picture, which would
// otherwise catch the teardown halfway. EXPECT rather than ASSERT lets one run report every
// difference. The lists are compared in order, so entries that come back in another order count as
// a change.
void ExpectHostRestored(World& world, const HostState& before) {
  EXPECT_TRUE(world.WaitForEngineGone()) << "the engine still answers";
  EXPECT_TRUE(World::WaitUntil([&] { return world.Host().korvel_processes.empty(); }, 10s))
      << "left running: " << ::testing::PrintToString(world.Host().korvel_processes);
  const HostState after = world.Host();
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.addresses, before.addresses);
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_EQ(after.listening, before.listening);
  EXPECT_EQ(after.resolv_conf, before.resolv_conf);
}

// cond is tried before the clock is looked at, so it runs at least once even with a zero timeout.
// A slow cond can overrun the deadline.
bool World::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Result<json> World::Ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-j"});
  auto run = RunHere(args);
  if (!run.status) return Fail(Wrapf(run.status.error(), "{}: {}", fmt::join(args, " "), run.err));
  // No output at all is read as an empty list, not as broken JSON.
  json parsed = json::parse(run.out.empty() ? "[]" : run.out, nullptr, false);
  if (parsed.is_discarded()) return Failf("{} printed {:?}", fmt::join(args, " "), run.out);
  return parsed;
}

HostState World::Host() const {
  HostState state;
  if (auto links = Ip({"link", "show"})) {
    for (const auto& link : *links) state.links.push_back(link.value("ifname", ""));
  }
  if (auto addresses = Ip({"addr", "show"})) {
    for (const auto& link : *addresses) {
      for (const auto& info : link.value("addr_info", json::array())) {
        state.addresses.push_back(fmt::format("{} {}/{}", link.value("ifname", ""), info.value("local", ""),
                                              info.value("prefixlen", 0)));
      }
    }
  }
  // `table all` also brings in routes outside the main table. ip leaves the table's name out for
  // main, hence the default.
  if (auto routes = Ip({"route", "show", "table", "all"})) {
    for (const auto& route : *routes) {
      state.routes.push_back(fmt::format("{} {} {}", route.value("dst", ""), route.value("dev", ""),
                                         route.value("table", "main")));
    }
  }
  // Unix sockets are picked by path here; the UDP lines that -u adds hold no such path and drop
  // out, to be taken up by the second call.
  auto sockets = RunHere({"ss", "-Hlnux"});
  std::string line;
  for (std::istringstream lines(sockets.out); std::getline(lines, line);) {
    // The engine's sockets live under /run; tmux's and the like under /tmp.
    if (line.find(" /run/") != std::string::npos || line.find(" /var/run/") != std::string::npos) {
      state.listening.push_back(line);
    }
  }
  auto inet = RunHere({"ss", "-Hlnut"});
  for (std::istringstream lines(inet.out); std::getline(lines, line);) {
    // The servers of the scenario itself listen on 127.0.0.1; anything else is the engine's.
    if (line.find("127.0.0.1:") == std::string::npos) state.listening.push_back(line);
  }
  for (const std::string& command : CommandLines()) {
    // Only the first word counts, so a sudo or shell that merely has korvel among its arguments is
    // not listed. Without a blank, find gives npos and substr keeps the whole line.
    const std::string program = command.substr(0, command.find(' '));
    if (program == korvel_path() || program.ends_with("/korvel") || program == "korvel") {
      state.korvel_processes.push_back(command);
    }
  }
  state.resolv_conf = ReadFile("/etc/resolv.conf");
  return state;
}

std::vector<std::string> World::CommandLines() const {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string line = ReadFile(entry.path().string() + "/cmdline");
    if (line.empty()) continue;  // a kernel thread or a zombie
    // The words in cmdline each end in a NUL: "korvel\0up\0" becomes "korvel up " and then loses
    // the last blank.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Matches anywhere in the command line, so a sudo, setpriv or shell that was given the text as an
// argument is found as well.
std::vector<pid_t> World::ProcessesWith(const std::string& text) const {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    // The destructor kills whatever this returns, so the test itself must not be in it.
    if (pid == ::getpid()) continue;
    std::string line = ReadFile(entry.path().string() + "/cmdline");
    // The blank left by the last NUL is kept here, unlike in CommandLines: EnginePid searches for
    // " up client " and finds it even when client is the last word.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

}  // namespace korvel::e2e
