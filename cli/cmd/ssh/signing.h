// One signed key pair per login: the key is made here, the portal signs its
// public half into a short-lived certificate, and the login waits until the
// portal reports the target host prepared for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/internal/api/client.h"
#include "lib/cmdline/context.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::ssh {

struct SignedKey {
  std::string private_key;
  std::string public_key;
  std::string certificate;
  api::SignSSHKeyData data;
};

// How long the host preparation is awaited: a first pause, then up to
// `passes` rounds of queries with pauses that start at first_backoff and
// double (none after the last round), about 16 s in all.
struct RoundTripWaits {
  std::chrono::milliseconds first_pause{250};
  int passes = 7;
  std::chrono::milliseconds first_backoff{250};
};

// The portal client of the active account. Without one the client's host is
// a placeholder that a resolver's search domains may turn into a real host,
// so the account store's refusal ("not logged in", "active account missing",
// "active account missing session token") comes before any key is sent.
Result<std::shared_ptr<api::Client>> LoggedInPortal(const cmdline::CommandContext& ctx);

// Errors: "generate key pair: ...", "SSH error: ..." (the portal's refusal),
// "the portal returned no valid certificate for this key: ..." (none, or
// none for the key sent: checked before the wait),
// "SSH error: poll: ...", "SSH error: <host preparation failure>",
// "SSH error: timed out waiting for round-trip message", or the context's
// error when it ends during a pause.
Result<SignedKey> GenerateAndSignKey(const task::Context& ctx, api::Client& client, const std::string& resource,
                                     const std::string& username, const RoundTripWaits& waits = {});

}  // namespace korvel::cli::cmd::ssh
