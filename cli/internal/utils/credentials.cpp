/*
 * Gives an account its device credentials from the client profile held by the portal. The profile
 * is fetched on every call, even for an account that has credentials, so that a blocked device is
 * always refused.
 */
#include "cli/internal/utils/credentials.h"

#include <fmt/format.h>

#include "cli/internal/fingerprint/fingerprint.h"

namespace korvel::cli::utils {

Result<bool> EnsureDeviceCredentials(const task::Context& ctx, api::Client& client, config::Account& account,
                                     std::string_view device_fingerprint) {
  auto profile = client.GetClientProfile(ctx, "", device_fingerprint);
  if (!profile) return Fail(Wrap(profile.error(), "failed to fetch client profile from server"));
  if (profile->IsBlocked) return Fail(MakeError("your device has been blocked by the administrator"));
  // Comes before the id check, so an account with credentials passes whatever id the profile
  // carries.
  if (account.DeviceCredentials) return false;
  if (profile->ClientId <= 0) {
    return Failf("invalid client id {} in the client profile from server", profile->ClientId);
  }
  account.DeviceCredentials =
      config::DeviceCredentials{fmt::format("client-{}", profile->ClientId), account.SessionToken};
  return true;
}

Result<bool> EnsureDeviceCredentials(const task::Context& ctx, api::Client& client, config::Account& account) {
  return EnsureDeviceCredentials(ctx, client, account, fingerprint::PlatformFingerprint());
}

}  // namespace korvel::cli::utils
