// One operation per portal endpoint.
#include <fmt/format.h>

#include "cli/internal/api/client.h"

namespace korvel::cli::api {

// The null body sends no bytes, and with no decoder passed, data in the reply is ignored.
Status Client::Logout(const task::Context& ctx) { return Post(ctx, "/auth/logout", nullptr); }

Result<UserProfile> Client::GetUserProfile(const task::Context& ctx) {
  UserProfile profile;
  // Into keeps a reference to profile, which is fine because Get runs the decoder before it
  // returns. A reply with code 0 and no data never reaches the decoder, so the record comes back
  // with its defaults and no error. The other reads below work the same way.
  if (auto st = Get(ctx, "/user/profile", Into(profile)); !st) return Fail(st.error());
  return profile;
}

Result<ClientProfile> Client::GetClientProfile(const task::Context& ctx, std::string_view public_key,
                                               std::string_view device_fingerprint) {
  RequestOptions options;
  if (!public_key.empty()) options.Query["publicKey"] = std::string(public_key);
  // Values are stored raw and encoded when the address is built: "pk=" is sent as pk%3D.
  if (!device_fingerprint.empty()) options.Query["deviceFingerprint"] = std::string(device_fingerprint);
  ClientProfile profile;
  if (auto st = Get(ctx, "/client/profile", Into(profile), &options); !st) return Fail(st.error());
  return profile;
}

Result<MyAppsResponse> Client::GetMyApps(const task::Context& ctx) {
  MyAppsResponse apps;
  if (auto st = Get(ctx, "/app/my-apps", Into(apps)); !st) return Fail(st.error());
  return apps;
}

Result<SignSSHKeyData> Client::SignSSHKey(const task::Context& ctx, std::string_view public_key,
                                          std::string_view resource, std::string_view username) {
  // An empty username leaves its key out of the JSON instead of sending an empty string.
  const OrderedJson body = ToJson(SignSSHKeyRequest{std::string(public_key), std::string(resource),
                                                    std::string(username)});
  SignSSHKeyData data;
  if (auto st = Post(ctx, "/ssh/sign-key", &body, Into(data)); !st) return Fail(st.error());
  return data;
}

Result<RoundTripMessage> Client::GetRoundTripMessage(const task::Context& ctx, int64_t message_id) {
  RoundTripMessage message;
  // The id is printed as a whole integer, so 9007199254740993 reaches the path digit for digit.
  if (auto st = Get(ctx, fmt::format("/ws/round-trip-message/{}", message_id), Into(message)); !st) {
    return Fail(st.error());
  }
  return message;
}

Result<ApplyBlueprintResponse> Client::ApplyBlueprint(const task::Context& ctx, std::string_view content,
                                                      std::string_view remark) {
  // The default is filled in before encoding, so the request carries a non-empty remark either
  // way.
  const OrderedJson body = ToJson(ApplyBlueprintRequest{
      std::string(content), remark.empty() ? std::string("Applied via Korvel CLI") : std::string(remark)});
  ApplyBlueprintResponse response;
  if (auto st = Post(ctx, "/blueprint/apply", &body, Into(response)); !st) return Fail(st.error());
  return response;
}

}  // namespace korvel::cli::api
