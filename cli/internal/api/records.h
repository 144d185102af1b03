// The portal's reply envelope and the records of its endpoints, with their
// JSON forms. Decoding never throws: a value of the wrong kind is an error
// worded as Go's decoder words it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::cli::api {

using json::OrderedJson;
using jsondecode::Location;

// The envelope of every reply body: code 0 is success.
struct APIResponse {
  int64_t Code = 0;
  std::string Message;
  std::optional<OrderedJson> Data;  // raw; absent or null: none
  bool IsSuccess() const { return Code == 0; }
};

struct UserProfile {
  int64_t Id = 0;
  std::string Username;
  std::string Fullname;
  std::string Email;
  std::string EmailMasked;
  std::string Phone;
  std::string PhoneMasked;
  bool TotpBound = false;
  bool MfaEnabled = false;
  std::string MfaType;
  bool NeedChangePassword = false;
  std::vector<std::string> Groups;
};

struct RelayInfo {
  int64_t Id = 0;
  std::string Name;
  std::string Endpoint;
  std::string PublicKey;
};

struct ClientProfile {
  int64_t ClientId = 0;
  int64_t UserId = 0;
  std::string DeviceName;
  std::string VirtualIp;
  std::vector<std::string> AllowedIps;
  std::vector<std::string> Dns;
  std::optional<RelayInfo> Relay;
  bool IsBlocked = false;
};

struct AppItem {
  int64_t Id = 0;
  std::string Name;
  std::string Url;
  std::string Mode;
  std::string Description;
  std::string Icon;
};

struct PrivateResourceItem {
  int64_t Id = 0;
  std::string Name;
  std::string Mode;
  std::string AliasAddress;
  std::string Alias;
  std::string Destination;
  int64_t DestinationPort = 0;
  std::string TcpPortRange;
  std::string UdpPortRange;
  std::string Remark;
};

struct MyAppsResponse {
  std::vector<AppItem> List;
  std::vector<PrivateResourceItem> PrivateResources;
};

struct SignSSHKeyRequest {
  std::string PublicKey;
  std::string Resource;
  std::string Username;  // left out when empty
};

struct SignSSHKeyData {
  std::vector<int64_t> MessageIDs;
  int64_t MessageID = 0;
  std::string Certificate;
  std::string KeyID;
  std::vector<std::string> ValidPrincipals;
  std::string ValidAfter;
  std::string ValidBefore;
  int64_t ExpiresInSeconds = 0;  // "expiresIn"
  std::string AuthDaemonMode;
  std::string Hostname;  // "sshHost"
  std::string User;      // "sshUsername"
  int64_t ResourceID = 0;
  std::vector<int64_t> SiteIDs;
  int64_t SiteID = 0;
};

struct RoundTripMessage {
  int64_t MessageID = 0;
  bool Complete = false;
  int64_t SentAt = 0;
  int64_t ReceivedAt = 0;
  std::optional<std::string> Error;  // absent and empty differ
};

struct ApplyBlueprintRequest {
  std::string Content;
  std::string Remark;  // left out when empty
};

struct ApplyBlueprintResponse {
  int64_t ExecutionId = 0;  // left out when 0
  std::string Message;      // left out when empty
};

// Decoders: null leaves the record as it is.
Status Decode(const OrderedJson& value, const Location& at, APIResponse& out);
Status Decode(const OrderedJson& value, const Location& at, UserProfile& out);
Status Decode(const OrderedJson& value, const Location& at, RelayInfo& out);
Status Decode(const OrderedJson& value, const Location& at, ClientProfile& out);
Status Decode(const OrderedJson& value, const Location& at, AppItem& out);
Status Decode(const OrderedJson& value, const Location& at, PrivateResourceItem& out);
Status Decode(const OrderedJson& value, const Location& at, MyAppsResponse& out);
Status Decode(const OrderedJson& value, const Location& at, SignSSHKeyData& out);
Status Decode(const OrderedJson& value, const Location& at, RoundTripMessage& out);
Status Decode(const OrderedJson& value, const Location& at, ApplyBlueprintResponse& out);

// Wire forms, members in their documented order.
OrderedJson ToJson(const SignSSHKeyRequest& request);
OrderedJson ToJson(const ApplyBlueprintRequest& request);

}  // namespace korvel::cli::api
