/*
 * Builds the surroundings for end-to-end runs of the korvel binary and reports what a run left
 * behind. Start has to succeed first: it creates sshd and engine, which the scripting methods and
 * EngineRequests dereference. It scripts a connected peer but no signing answer, so a test that
 * logs in calls ScriptSign before Korvel. Afterwards TmpEntries and the request lists show the
 * run's effects.
 */
#include "cli/cmd/ssh/e2e_scene.h"
#include "tests/fixtures/paths/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvel::cli::cmd::ssh::testing {
namespace fs = std::filesystem;


bool Scene::Start(std::string* why) {
  auto server = korvel::tests::sshd::Sshd::Start();
  if (!server) {
    *why = server.error().What();
    return false;
  }
  sshd = std::move(*server);
  if (!portal.ok()) {
    *why = "fake portal did not start";
    return false;
  }
  engine = std::make_unique<korvel::testing::FakePortal>("/var/run/korvel.sock");
  if (!engine->ok()) {
    *why = "fake engine did not start";
    return false;
  }
  engine->RouteJson("GET", "/health", {{"status", "ok"}});
  // This answer says only that the connection is pending. The peer's state is read from /status,
  // which ScriptPeer fills next and a test may script again.
  engine->RouteJson("POST", "/jit-connect", {{"status", "pending"}}, 202);
  ScriptPeer("connected");
  fs::create_directories(home_.Path(".config/korvel"));
  // activeUserId has to match a key under accounts, and host points at the fake portal, so the
  // portal must be up by now. The temporary stream closes at the end of the statement, before the
  // permissions are set.
  std::ofstream(home_.Path(".config/korvel/accounts.json"))
      << json({{"activeUserId", "u1"},
               {"accounts", {{"u1", {{"userId", "u1"}, {"host", portal.base_url()}, {"sessionToken", "tok"}}}}}})
             .dump();
  // The default mode of this call replaces the permissions, leaving read and write for the owner
  // alone.
  fs::permissions(home_.Path(".config/korvel/accounts.json"), fs::perms::owner_read | fs::perms::owner_write);
  // The host key is made known beforehand, so that ssh(1) does not meet an unknown host.
  if (auto written = korvel::tests::sshd::WriteUserKnownHosts(sshd->KnownHostsLine() + "\n"); !written) {
    *why = written.error().What();
    return false;
  }
  // bash reads ~/.bashrc even for a remote command; whatever the machine's
  // own set-up does there only slows the sessions (the overlay hides it).
  std::ofstream(korvel::tests::sshd::PasswdHome() + "/.bashrc", std::ios::trunc) << "";
  // This changes the directory of the whole test process; relative operands such as "./f" then
  // resolve inside the work directory.
  return chdir(work().c_str()) == 0;
}

void Scene::ScriptSign(const json& data, const std::string& principals, const std::string& validity) {
  json merged = {{"sshHost", "127.0.0.1"}, {"sshUsername", "root"}, {"siteId", 7}, {"keyId", "test-key"}};
  // Keys in data replace the defaults and the rest stay: {"sshUsername": "bob"} still signs in at
  // 127.0.0.1. A null data leaves all defaults.
  if (data.is_object()) merged.update(data);
  // The principals go to the signer and not into the answer's data. A test that changes
  // sshUsername alone therefore still gets a certificate for root.
  portal.Route("POST", "/api/ssh/sign-key",
               korvel::testing::Answer{
                   .body = json({{"code", 0}, {"message", "ok"}, {"data", merged}}).dump(),
                   .sign = {{"ca", sshd->ca_key()}, {"principals", principals}, {"validity", validity}}});
}

void Scene::ScriptPeer(const std::string& state, int times) {
  json status = {{"connected", true}, {"registered", true}};
  // The key "7" and siteId match the siteId in the sign answer. A state other than "connected" and
  // "none" lists the peer as not connected.
  if (state != "none") status["peers"] = {{"7", {{"siteId", 7}, {"name", "site"}, {"connected", state == "connected"}}}};
  engine->Route("GET", "/status", korvel::testing::Answer{.body = status.dump(), .times = times});
}

std::string Scene::EnvPrefix() const {
  // The values are not quoted, so the directories must hold no blanks or shell characters.
  return "env HOME=" + home() + " TMPDIR=" + tmp() + " KORVEL_DISABLE_UPDATE_CHECK=1 PATH=/usr/bin:/bin";
}

proc::RunResult Scene::Korvel(const std::vector<std::string>& args, const std::string& input,
                              const std::map<std::string, std::string>& env) {
  proc::Command command{.program = korvel::test_paths::BinaryDir() + "/korvel", .args = args};
  std::map<std::string, std::string> vars = {{"HOME", home()},
                                             {"TMPDIR", tmp()},
                                             {"KORVEL_DISABLE_UPDATE_CHECK", "1"},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"USER", "root"}};
  // The caller's variables go over the defaults in a map, so a given PATH replaces the default
  // instead of appearing twice.
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) command.env.push_back(k + "=" + v);
  // The time limit keeps a hanging session from blocking the test run.
  return proc::Run(task::Context::Background(), command, {.input = input, .timeout = std::chrono::seconds(60)});
}

std::vector<std::string> Scene::TmpEntries() const {
  std::vector<std::string> out;
  // Only the top level is listed, and in no particular order, so compare more than one entry after
  // sorting.
  for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path().string());
  return out;
}

std::vector<korvel::testing::RecordedRequest> Scene::EngineRequests(const std::string& path) {
  std::vector<korvel::testing::RecordedRequest> out;
  for (auto& r : engine->Requests()) {
    // The path has to match exactly. Matching requests are copied in the order the fake returns
    // them.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<korvel::testing::RecordedRequest> Scene::PortalRequests(const std::string& path) {
  std::vector<korvel::testing::RecordedRequest> out;
  // The portal is a plain member, so unlike EngineRequests this does not depend on Start having
  // created it.
  for (auto& r : portal.Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace korvel::cli::cmd::ssh::testing
