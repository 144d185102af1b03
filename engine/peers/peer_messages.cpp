/*
 * Decodes the JSON data of the peer control messages into the structs that the header declares.
 * Each Decode gives jsondecode::Object a list of fields, a field being a key and a callback that
 * writes straight into the caller's struct. The helpers build the fields that several messages
 * share, and the status of the Object call is returned unchanged.
 */
#include "engine/peers/peer_messages.h"

namespace korvel::engine::peers {
namespace {

using jsondecode::Field;

// The callback holds a reference to `out`, as in the other helpers, so a Field must not outlive
// the struct it fills; here each is used within one Decode call.
Field SiteId(int64_t& out) {
  return {"siteId", [&out](auto& v, auto& loc) { return jsondecode::Int64(v, loc, out); }};
}

Field Strings(std::string_view key, std::vector<std::string>& out) {
  return {key, [&out](auto& v, auto& loc) { return jsondecode::List(v, loc, out, jsondecode::StringItem); }};
}

// List runs DecodeAlias on the items of the array, as Strings does with StringItem.
Field Aliases(std::string_view key, std::vector<Alias>& out) {
  return {key, [&out](auto& v, auto& loc) { return jsondecode::List(v, loc, out, DecodeAlias); }};
}

Field Text(std::string_view key, std::string& out) {
  return {key, [&out](auto& v, auto& loc) { return jsondecode::String(v, loc, out); }};
}

}  // namespace

Status Decode(const OrderedJson& value, const Location& at, PeerRemove& out) {
  return jsondecode::Object(value, at, {SiteId(out.site_id)});
}

Status Decode(const OrderedJson& value, const Location& at, PeerAdd& out) {
  return jsondecode::Object(
      value, at, {SiteId(out.site_id), Strings("remoteSubnets", out.remote_subnets), Aliases("aliases", out.aliases)});
}

Status Decode(const OrderedJson& value, const Location& at, RemovePeerData& out) {
  return jsondecode::Object(
      value, at, {SiteId(out.site_id), Strings("remoteSubnets", out.remote_subnets), Aliases("aliases", out.aliases)});
}

Status Decode(const OrderedJson& value, const Location& at, UpdatePeerData& out) {
  return jsondecode::Object(value, at,
                            {SiteId(out.site_id), Strings("oldRemoteSubnets", out.old_remote_subnets),
                             Strings("newRemoteSubnets", out.new_remote_subnets),
                             Aliases("oldAliases", out.old_aliases), Aliases("newAliases", out.new_aliases)});
}

// The port is built inline because no other message has a 16-bit field; it captures `out` by
// reference too.
Status Decode(const OrderedJson& value, const Location& at, RelayPeerData& out) {
  return jsondecode::Object(
      value, at,
      {SiteId(out.site_id),
       Text("relayEndpoint", out.relay_endpoint),
       {"relayPort", [&](auto& v, auto& loc) { return jsondecode::Uint16(v, loc, out.relay_port); }}});
}

Status Decode(const OrderedJson& value, const Location& at, UnRelayPeerData& out) {
  return jsondecode::Object(value, at, {SiteId(out.site_id), Text("endpoint", out.endpoint)});
}

Status Decode(const OrderedJson& value, const Location& at, LocalPeerAckData& out) {
  return jsondecode::Object(value, at, {SiteId(out.site_id)});
}

}  // namespace korvel::engine::peers
