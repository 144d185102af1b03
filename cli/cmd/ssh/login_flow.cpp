/*
 * Takes a login from the engine check to a signed key whose host can be connected to. PrepareLogin
 * asks for the connection before it signs, checks the names the API returned, and waits for a site
 * last. It returns the signed key with its data adjusted.
 */
#include "cli/cmd/ssh/login_flow.h"

#include "cli/cmd/ssh/target.h"
#include "cli/internal/api/client.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/tunnel/client.h"

namespace korvel::cli::cmd::ssh {

Result<SignedKey> PrepareLogin(const cmdline::CommandContext& ctx, const std::string& resource,
                               const std::string& username, const LoginWaits& waits) {
  const task::Context& task = ctx.Task();
  tunnel::Client engine = tunnel::NewClient();
  if (!engine.IsRunning(&task)) return Failf("No client is currently running. Start the client first.");
  auto portal = LoggedInPortal(ctx);
  if (!portal) return Fail(portal.error());

  if (auto jit = engine.JITConnectByResourceID(resource, &task); !jit) logger::Warning("{}", jit.error().What());

  auto signed_key = GenerateAndSignKey(task, **portal, resource, username, waits.round_trip);
  if (!signed_key) return Fail(signed_key.error());
  // A reference, so the host name change below is part of the returned key.
  api::SignSSHKeyData& data = signed_key->data;
  if (data.Hostname.empty()) return Failf("API did not return a hostname for the connection");
  if (auto valid = ValidateSSHHost(data.Hostname); !valid) return Fail(valid.error());
  if (auto valid = ValidateSSHUsername(data.User); !valid) return Fail(valid.error());
  // Brackets come off only after validation, which sees the name as the API sent it.
  data.Hostname = UnbracketedSSHHost(data.Hostname);

  std::vector<int64_t> sites = SiteList(data);
  // With no sites listed there is nothing to wait for, and the login goes on at once.
  if (!sites.empty()) {
    if (auto connected = WaitForAnySiteConnection(task, engine, sites, waits.site); !connected) {
      return Fail(connected.error());
    }
  }
  return signed_key;
}

}  // namespace korvel::cli::cmd::ssh
