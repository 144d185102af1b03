// The road of a user, shown step by step on one machine (run by scripts/demo
// as root): a login, a tunnel to a site through sudo, traffic and a name
// across it, an SSH login to a host behind the site, and a clean `down`. Everything runs in namespaces of its own
// (namespaces.h), so the host keeps its network and files whatever happens,
// and every process the demo started ends with it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/e2e/harness/namespaces.h"
#include "tests/e2e/harness/world.h"

namespace korvel::e2e {
namespace {

void Say(const std::string& text) { std::cout << "\n== " << text << "\n" << std::flush; }

// Prints the command as a shell would show it, then what it printed.
bool Show(const std::string& command, const proc::RunResult& result) {
  std::cout << "$ " << command << "\n" << result.out << result.err;
  if (!result.status) std::cout << "(" << result.status.error().What() << ")\n";
  std::cout << std::flush;
  return result.status.has_value();
}

proc::RunResult Here(std::vector<std::string> args) {
  return proc::Run(task::Context::Background(), proc::Command{args[0], {args.begin() + 1, args.end()}},
                   {.combine_output = true});
}

int Demo() {
  if (std::string why = SkipReason(); !why.empty()) {
    std::cerr << "demo: cannot run here: " << why << "\n";
    return 2;
  }
  auto made = World::Create();
  if (!made) {
    std::cerr << "demo: " << made.error().What() << "\n";
    return 1;
  }
  World& world = **made;
  if (auto user = world.AddUser(); !user) {
    std::cerr << "demo: " << user.error().What() << "\n";
    return 1;
  }
  const KorvelRun as_user{.as_user = true};
  Site& site = world.site();
  if (auto served = world.ServeSSH(site); !served) {
    std::cerr << "demo: " << served.error().What() << "\n";
    return 1;
  }
  Say(fmt::format("The organisation's server at {} (fake portal and control server); {} at {} runs wireguard-go "
                  "behind the obfuscation shim, with {} behind it and an SSH server on {}. You are the user {}, "
                  "allowed to sudo.",
                  world.server_url(), site.name(), site.endpoint(), site.subnet(), site.lan_address(),
                  world.user().name));

  Say("Log in with a personal access token");
  if (!Show("korvel login --token pat-demo -e " + world.server_url(),
            world.Korvel({"login", "--token", "pat-demo", "-e", world.server_url()}, as_user))) {
    return 1;
  }
  Show("korvel list", world.Korvel({"list"}, as_user));

  Say("Bring the tunnel up: the command starts the engine through sudo and waits until it is connected");
  auto up = world.RunKorvelWhile(
      {"up"},
      [&] {
        if (auto answered = world.AnswerRegistration(); !answered) std::cerr << "demo: " << answered.error().What();
      },
      as_user);
  if (!Show("korvel up", up)) return 1;
  Show("korvel status", world.Korvel({"status"}, as_user));
  Show("ip -br addr show dev korvel", Here({"ip", "-br", "addr", "show", "dev", "korvel"}));
  Show("ip route show dev korvel", Here({"ip", "route", "show", "dev", "korvel"}));

  Say("Across the tunnel: the subnet behind the site, and its name through the engine's DNS proxy");
  Show("ping -c 3 " + site.lan_address(), Here({"ping", "-c", "3", "-i", "0.3", site.lan_address()}));
  Show("cat /etc/resolv.conf", Here({"cat", "/etc/resolv.conf"}));
  Show("getent hosts " + site.alias(), Here({"getent", "hosts", site.alias()}));
  Show("korvel route", world.Korvel({"route"}, as_user));
  Show("korvel diag", world.Korvel({"diag"}, as_user));

  Say("SSH to the host behind the site by its alias, with a certificate the portal signs for this login alone");
  // Right after `up` the site may still be connecting, and ssh would wait on
  // its connect screen, which needs a terminal.
  auto connected = world.WaitForSiteConnected(site);
  if (!connected) std::cerr << "demo: " << connected.error().What() << "\n";
  const std::string remote = "id -un; echo $SSH_CONNECTION; ip -4 -br addr";
  const bool ssh = Show(fmt::format("korvel ssh {} -- '{}'", site.alias(), remote),
                        world.Korvel({"ssh", site.alias(), "--", remote}, as_user));

  Say("Take it down: nothing of the tunnel is left");
  const bool down = Show("korvel down", world.Korvel({"down"}, as_user));
  World::WaitUntil([&] { return world.Host().korvel_processes.empty(); }, std::chrono::seconds(10));
  Show("ip -br link", Here({"ip", "-br", "link"}));
  Show("ip route show table all", Here({"ip", "route", "show", "table", "all"}));
  Show("cat /etc/resolv.conf", Here({"cat", "/etc/resolv.conf"}));
  const HostState after = world.Host();
  std::cout << "korvel processes left: " << after.korvel_processes.size() << "\n";
  return ssh && down && after.korvel_processes.empty() ? 0 : 1;
}

}  // namespace
}  // namespace korvel::e2e

int main(int argc, char** argv) {
  return korvel::e2e::RunInNamespaces(argc, argv, [](int, char**) { return korvel::e2e::Demo(); });
}
