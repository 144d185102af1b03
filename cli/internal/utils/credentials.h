// The engine credentials of an account on this device.
#pragma once

#include <string_view>

#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "lib/task/context.h"

namespace korvel::cli::utils {

// Asks the portal for this device's client profile (GET "/client/profile"
// with only "deviceFingerprint") and, when the account has no device
// credentials yet, gives it "client-<clientId>" with the session token as the
// secret. Returns whether the account changed; the caller stores it.
// Errors: "failed to fetch client profile from server: ...", "your device has
// been blocked by the administrator", and a profile without a valid client
// id (0 or negative), which would otherwise be stored for good.
Result<bool> EnsureDeviceCredentials(const task::Context& ctx, api::Client& client, config::Account& account,
                                     std::string_view device_fingerprint);
// The same with this device's platform fingerprint.
Result<bool> EnsureDeviceCredentials(const task::Context& ctx, api::Client& client, config::Account& account);

}  // namespace korvel::cli::utils
