/*
 * Translates between the portal's JSON and the C++ records. Each Decode gives jd::Object a table
 * that pairs a key with a decoder bound to one field of out, and returns the resulting Status.
 * Plain fields go through Member and the small adapters below, while nested records come back to
 * the matching Decode through Record. The ToJson functions go the other way and build request
 * bodies member by member. Nothing is kept between calls: the results live in the caller's record
 * or in the returned JSON.
 */
#include "cli/internal/api/records.h"

namespace korvel::cli::api {
namespace {

namespace jd = jsondecode;

// Str, Int, Flag, Strings and Ints share one shape, (value, location, output), which is the call
// that Member makes. A decoder for a further field type needs the same shape to be usable there.
Status Str(const OrderedJson& v, const Location& at, std::string& out) { return jd::String(v, at, out); }
Status Int(const OrderedJson& v, const Location& at, int64_t& out) { return jd::Int64(v, at, out); }
Status Flag(const OrderedJson& v, const Location& at, bool& out) { return jd::Bool(v, at, out); }
// jd::List takes the item decoder as a fourth argument; fixing it here leaves the three arguments
// that Member passes.
Status Strings(const OrderedJson& v, const Location& at, std::vector<std::string>& out) {
  return jd::List(v, at, out, jd::StringItem);
}
Status Ints(const OrderedJson& v, const Location& at, std::vector<int64_t>& out) {
  return jd::List(v, at, out, jd::Int64Item);
}

// Decode is an overloaded name and can't be handed over as a single function. Record<RelayInfo>
// can: the type of out then picks the overload, so a record type used here needs its own Decode.
template <class T>
Status Record(const OrderedJson& v, const Location& at, T& out) {
  return Decode(v, at, out);
}

// One member: its key and the decoder bound to its field.
template <class T, class F>
jd::Field Member(std::string_view key, T& field, F decode) {
  // The field is captured by reference, so decoding writes straight into the caller's record, and
  // the jd::Field must not outlive that record. The decoder is captured by value because the
  // parameter is gone once Member returns.
  return {key, [&field, decode](const OrderedJson& v, const Location& at) { return decode(v, at, field); }};
}

}  // namespace

// "data" is kept as raw JSON, since its shape depends on the endpoint; a record such as
// UserProfile can be decoded from it in a second step, once the code has been looked at.
Status Decode(const OrderedJson& value, const Location& at, APIResponse& out) {
  return jd::Object(value, at,
                    {
                        {"code", [&](auto& v, auto& loc) { return jd::Int64(v, loc, out.Code); }},
                        Member("message", out.Message, Str),
                        {"data", [&](auto& v, auto& loc) { return jd::Raw(v, loc, out.Data); }},
                    });
}

// The key strings are the wire names and are matched to fields only by this table. A C++ field can
// be renamed freely, but a changed key no longer finds its member in the reply.
Status Decode(const OrderedJson& value, const Location& at, UserProfile& out) {
  return jd::Object(value, at,
                    {
                        Member("id", out.Id, Int),
                        Member("username", out.Username, Str),
                        Member("fullname", out.Fullname, Str),
                        Member("email", out.Email, Str),
                        Member("emailMasked", out.EmailMasked, Str),
                        Member("phone", out.Phone, Str),
                        Member("phoneMasked", out.PhoneMasked, Str),
                        Member("totpBound", out.TotpBound, Flag),
                        Member("mfaEnabled", out.MfaEnabled, Flag),
                        Member("mfaType", out.MfaType, Str),
                        Member("needChangePassword", out.NeedChangePassword, Flag),
                        Member("groups", out.Groups, Strings),
                    });
}

Status Decode(const OrderedJson& value, const Location& at, RelayInfo& out) {
  return jd::Object(value, at,
                    {
                        Member("id", out.Id, Int),
                        Member("name", out.Name, Str),
                        Member("endpoint", out.Endpoint, Str),
                        Member("publicKey", out.PublicKey, Str),
                    });
}

// The relay is a nested record held in an optional, so a profile without a relay can be told from
// one whose relay has empty fields. Member doesn't fit here, because jd::Optional needs the
// record's decoder as an extra argument.
Status Decode(const OrderedJson& value, const Location& at, ClientProfile& out) {
  return jd::Object(
      value, at,
      {
          Member("clientId", out.ClientId, Int),
          Member("userId", out.UserId, Int),
          Member("deviceName", out.DeviceName, Str),
          Member("virtualIp", out.VirtualIp, Str),
          Member("allowedIps", out.AllowedIps, Strings),
          Member("dns", out.Dns, Strings),
          {"relay", [&](auto& v, auto& loc) { return jd::Optional(v, loc, out.Relay, Record<RelayInfo>); }},
          Member("isBlocked", out.IsBlocked, Flag),
      });
}

Status Decode(const OrderedJson& value, const Location& at, AppItem& out) {
  return jd::Object(value, at,
                    {
                        Member("id", out.Id, Int),
                        Member("name", out.Name, Str),
                        Member("url", out.Url, Str),
                        Member("mode", out.Mode, Str),
                        Member("description", out.Description, Str),
                        Member("icon", out.Icon, Str),
                    });
}

// The two port ranges are taken as text and not parsed, so a malformed range is not noticed here.
// destinationPort is an integer, but its value is not held to the range of real ports: 70000 would
// be stored as it is.
Status Decode(const OrderedJson& value, const Location& at, PrivateResourceItem& out) {
  return jd::Object(value, at,
                    {
                        Member("id", out.Id, Int),
                        Member("name", out.Name, Str),
                        Member("mode", out.Mode, Str),
                        Member("aliasAddress", out.AliasAddress, Str),
                        Member("alias", out.Alias, Str),
                        Member("destination", out.Destination, Str),
                        Member("destinationPort", out.DestinationPort, Int),
                        Member("tcpPortRange", out.TcpPortRange, Str),
                        Member("udpPortRange", out.UdpPortRange, Str),
                        Member("remark", out.Remark, Str),
                    });
}

// Both arrays reuse the decoders of their item types: {"list": [{"id": 7}]} gives one AppItem with
// Id 7, its entry read by the AppItem overload.
Status Decode(const OrderedJson& value, const Location& at, MyAppsResponse& out) {
  return jd::Object(
      value, at,
      {
          {"list", [&](auto& v, auto& loc) { return jd::List(v, loc, out.List, Record<AppItem>); }},
          {"privateResources",
           [&](auto& v, auto& loc) { return jd::List(v, loc, out.PrivateResources, Record<PrivateResourceItem>); }},
      });
}

// messageId and messageIds, like siteId and siteIds, are separate members, and neither is filled
// from the other, so a reader of this record has to consider both forms. The validity bounds stay
// text as sent; no time is parsed here.
Status Decode(const OrderedJson& value, const Location& at, SignSSHKeyData& out) {
  return jd::Object(value, at,
                    {
                        Member("messageIds", out.MessageIDs, Ints),
                        Member("messageId", out.MessageID, Int),
                        Member("certificate", out.Certificate, Str),
                        Member("keyId", out.KeyID, Str),
                        Member("validPrincipals", out.ValidPrincipals, Strings),
                        Member("validAfter", out.ValidAfter, Str),
                        Member("validBefore", out.ValidBefore, Str),
                        Member("expiresIn", out.ExpiresInSeconds, Int),
                        Member("authDaemonMode", out.AuthDaemonMode, Str),
                        Member("sshHost", out.Hostname, Str),
                        Member("sshUsername", out.User, Str),
                        Member("resourceId", out.ResourceID, Int),
                        Member("siteIds", out.SiteIDs, Ints),
                        Member("siteId", out.SiteID, Int),
                    });
}

// "error" goes through jd::Optional with jd::StringItem because Str writes to a plain std::string,
// which would lose the difference between no error member and an empty one.
Status Decode(const OrderedJson& value, const Location& at, RoundTripMessage& out) {
  return jd::Object(value, at,
                    {
                        Member("messageId", out.MessageID, Int),
                        Member("complete", out.Complete, Flag),
                        Member("sentAt", out.SentAt, Int),
                        Member("receivedAt", out.ReceivedAt, Int),
                        {"error", [&](auto& v, auto& loc) { return jd::Optional(v, loc, out.Error, jd::StringItem); }},
                    });
}

Status Decode(const OrderedJson& value, const Location& at, ApplyBlueprintResponse& out) {
  return jd::Object(value, at,
                    {
                        Member("executionId", out.ExecutionId, Int),
                        Member("message", out.Message, Str),
                    });
}

// OrderedJson keeps insertion order, so the order of these statements is the order on the wire.
// publicKey and resource are written even when empty; just the username may be missing.
OrderedJson ToJson(const SignSSHKeyRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["publicKey"] = request.PublicKey;
  out["resource"] = request.Resource;
  json::PutOmitEmpty(out, "username", request.Username);
  return out;
}

// With Content "a" and no remark the body is {"content":"a"}. The content travels as one JSON
// string, whatever format it holds, and is not checked here.
OrderedJson ToJson(const ApplyBlueprintRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["content"] = request.Content;
  json::PutOmitEmpty(out, "remark", request.Remark);
  return out;
}

}  // namespace korvel::cli::api
