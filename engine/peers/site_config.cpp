/*
 * Converts site records and their aliases between structs and JSON. Encoding builds an ordered
 * object, so keys appear in the order they are assigned here. Decoding hands jsondecode a table of
 * keys and handlers; each handler writes straight into the caller's struct, and the location
 * passed along lets an error name the nested key. Both directions spell the keys out separately,
 * so a renamed or added field has to be changed in both.
 */
#include "engine/peers/site_config.h"

namespace korvel::engine::peers {
namespace {

using json::OrderedJson;
using jsondecode::Location;

// Tests for emptiness before indexing, because out[key] on a JSON object would create the member.
void PutIfSet(OrderedJson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void PutIfSet(OrderedJson& out, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) out[key] = values;
}

}  // namespace

OrderedJson ToJson(const Alias& alias) {
  OrderedJson out = OrderedJson::object();
  out["alias"] = alias.alias;
  out["aliasAddress"] = alias.alias_address;
  return out;
}

OrderedJson ToJson(const SiteConfig& site) {
  OrderedJson out = OrderedJson::object();
  out["siteId"] = site.site_id;
  PutIfSet(out, "name", site.name);
  PutIfSet(out, "endpoint", site.endpoint);
  PutIfSet(out, "localEndpoints", site.local_endpoints);
  PutIfSet(out, "relayEndpoint", site.relay_endpoint);
  PutIfSet(out, "publicKey", site.public_key);
  PutIfSet(out, "serverIP", site.server_ip);
  // Zero is the struct's default and stands for no port, so it is left out like an empty string.
  if (site.server_port != 0) out["serverPort"] = site.server_port;
  PutIfSet(out, "remoteSubnets", site.remote_subnets);
  PutIfSet(out, "allowedIps", site.allowed_ips);
  if (!site.aliases.empty()) {
    OrderedJson aliases = OrderedJson::array();
    for (const Alias& alias : site.aliases) aliases.push_back(ToJson(alias));
    out["aliases"] = std::move(aliases);
  }
  return out;
}

// Has the shape of a list item decoder, which lets DecodeSiteConfig pass it to jsondecode::List
// for each alias.
Status DecodeAlias(const OrderedJson& value, const Location& at, Alias& out) {
  return jsondecode::Object(
      value, at,
      {
          {"alias", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.alias); }},
          {"aliasAddress", [&](auto& v, auto& loc) { return jsondecode::String(v, loc, out.alias_address); }},
      });
}

Status DecodeSiteConfig(const OrderedJson& value, const Location& at, SiteConfig& out) {
  // The returned handler captures the field of `out` by reference, not the helper's local state,
  // so it stays valid after the helper returns and for as long as `out` lives.
  auto strings = [](std::vector<std::string>& field) {
    return [&field](auto& v, auto& loc) { return jsondecode::List(v, loc, field, jsondecode::StringItem); };
  };
  auto text = [](std::string& field) { return [&field](auto& v, auto& loc) { return jsondecode::String(v, loc, field); }; };
  return jsondecode::Object(
      value, at,
      {
          {"siteId", [&](auto& v, auto& loc) { return jsondecode::Int64(v, loc, out.site_id); }},
          {"name", text(out.name)},
          {"endpoint", text(out.endpoint)},
          {"localEndpoints", strings(out.local_endpoints)},
          {"relayEndpoint", text(out.relay_endpoint)},
          {"publicKey", text(out.public_key)},
          {"serverIP", text(out.server_ip)},
          {"serverPort", [&](auto& v, auto& loc) { return jsondecode::Uint16(v, loc, out.server_port); }},
          {"remoteSubnets", strings(out.remote_subnets)},
          {"allowedIps", strings(out.allowed_ips)},
          {"aliases", [&](auto& v, auto& loc) { return jsondecode::List(v, loc, out.aliases, DecodeAlias); }},
      });
}

}  // namespace korvel::engine::peers
