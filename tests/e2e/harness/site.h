// One site of the organisation in a network namespace of its own, joined to
// the client's namespace (the scenario's own) by a veth pair:
//
//   client  vs<N> 198.18.N.1/24 ─── eth0 198.18.N.2/24  site N
//                                     shim 198.18.N.2:51830 (obfuscated side)
//                                       └─ plain ─ wireguard-go "site<N>" :51820
//                                     site<N>: server address 198.18.100.<10+N>,
//                                       tunnel echo on its port 51821 (site_gateway.py)
//                                     198.19.N.0/24 on its loopback (the subnet behind it)
//                                     sshd on 198.19.N.1:22 once StartSshd ran
//
// The client's tunnel address is kClientTunnelAddress; the site routes it back
// into its WireGuard interface. The site knows no client key until AllowClient.
// Its namespace lives as long as its holder process; every process of the
// site is killed when the object goes (the scenario's PID namespace ends the
// rest).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/netns/interop_namespaces.h"
#include "tests/fixtures/obfs_shim/obfs_shim.h"
#include "tests/fixtures/sshd/sshd.h"

namespace korvel::e2e {

inline constexpr const char* kClientTunnelAddress = "198.18.100.2";
inline constexpr const char* kClientTunnelCIDR = "198.18.100.2/24";
inline constexpr const char* kUtilitySubnet = "198.18.200.0/24";

class Site {
 public:
  // index 1..9; key_hex: the obfuscation key; scratch: a folder for key files.
  static Result<std::unique_ptr<Site>> Start(int index, const std::string& key_hex, const std::string& scratch);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  int64_t site_id() const { return 100 + index_; }
  std::string name() const { return "site-" + std::to_string(index_); }
  std::string interface() const { return "site" + std::to_string(index_); }
  std::string endpoint() const;     // the shim: what the client sends to
  std::string server_ip() const;    // the site's tunnel address
  std::string subnet() const;       // behind the site
  std::string lan_address() const;  // on that subnet, answers ping
  std::string alias() const { return "db" + std::to_string(index_) + ".corp.test"; }
  const std::string& public_key() const { return keys_.public_key; }
  // The site as the control server describes it in "client/wg/connect".
  nlohmann::json Config() const;

  // Lets the client's key in, from the client's tunnel address.
  Status AllowClient(const std::string& client_public_key);
  // The latest handshake with the client (seconds since the epoch), 0 when none.
  int64_t LatestHandshake() const;

  // The words that run a program in the site's network namespace.
  std::vector<std::string> Enter() const;
  proc::RunResult Run(std::vector<std::string> args) const;
  Result<std::string> Must(std::vector<std::string> args) const;
  // Starts a long-running program in the site; killed with the site. Its
  // standard error is the test's unless quiet.
  Status Spawn(std::vector<std::string> args, std::vector<std::string> env = {}, bool quiet = false);

  // OpenSSH's server on the subnet address, port 22, for certificate logins
  // signed by the user CA it makes (its ca_key()); its files in folder.
  Status StartSshd(const std::string& folder);
  // The running sshd; null before StartSshd.
  const tests::sshd::Sshd* sshd() const { return sshd_.get(); }

 private:
  explicit Site(int index) : index_(index) {}
  Status SetUp(const std::string& key_hex, const std::string& scratch);

  int index_;
  proc::Child holder_;
  std::vector<proc::Child> started_;
  std::unique_ptr<testing::ObfsShim> shim_;
  std::unique_ptr<tests::sshd::Sshd> sshd_;
  testing::WireGuardKeys keys_;
};

}  // namespace korvel::e2e
