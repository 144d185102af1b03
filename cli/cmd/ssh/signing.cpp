#include "cli/cmd/ssh/signing.h"

#include <vector>

#include "cli/internal/config/accounts.h"
#include "cli/internal/sshkeys/certificate.h"
#include "cli/internal/sshkeys/sshkeys.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::ssh {

Result<std::shared_ptr<api::Client>> LoggedInPortal(const cmdline::CommandContext& ctx) {
  if (auto account = config::AccountStoreFromContext(ctx)->ActiveAccount(); !account) return Fail(account.error());
  return api::FromContext(ctx);
}

Result<SignedKey> GenerateAndSignKey(const task::Context& ctx, api::Client& client, const std::string& resource,
                                     const std::string& username, const RoundTripWaits& waits) {
  auto pair = sshkeys::GenerateKeyPair();
  if (!pair) return Fail(Wrap(pair.error(), "generate key pair"));
  auto data = client.SignSSHKey(ctx, pair->public_key, resource, username);
  if (!data) return Fail(Wrap(data.error(), "SSH error"));
  // Before the host is waited for, and before any client runs: without a
  // certificate ssh(1) would fall back to a password prompt with no word of why.
  if (auto usable = sshkeys::CheckCertificate(data->Certificate, pair->public_key); !usable) {
    return Fail(Wrap(usable.error(), "the portal returned no valid certificate for this key"));
  }

  SignedKey signed_key{std::move(pair->private_key), std::move(pair->public_key), data->Certificate, *data};
  std::vector<int64_t> ids = data->MessageIDs;
  if (ids.empty() && data->MessageID != 0) ids.push_back(data->MessageID);
  if (ids.empty()) return signed_key;

  if (ctx.WaitFor(waits.first_pause)) return Fail(ctx.ErrOrCancelled());
  auto backoff = waits.first_backoff;
  for (int pass = 1; pass <= waits.passes; ++pass) {
    for (int64_t id : ids) {
      auto message = client.GetRoundTripMessage(ctx, id);
      if (!message) return Fail(Wrap(message.error(), "SSH error: poll"));
      if (!message->Complete) continue;
      if (message->Error && !message->Error->empty()) {
        return Failf("SSH error: {}", text::EscapeControls(*message->Error));
      }
      return signed_key;
    }
    if (pass == waits.passes) break;
    if (ctx.WaitFor(backoff)) return Fail(ctx.ErrOrCancelled());
    backoff *= 2;
  }
  return Failf("SSH error: timed out waiting for round-trip message");
}

}  // namespace korvel::cli::cmd::ssh
