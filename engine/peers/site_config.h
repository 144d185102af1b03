// One remote site as the control server describes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/peers/path_state.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::engine::peers {

// A DNS name of one address inside a site.
struct Alias {
  std::string alias;
  std::string alias_address;  // an IPv4 address

  bool operator==(const Alias&) const = default;
};

struct SiteConfig {
  int64_t site_id = 0;
  std::string name;
  std::string endpoint;  // host or host:port
  std::vector<std::string> local_endpoints;
  std::string relay_endpoint;  // host or host:port
  std::string public_key;      // standard base64; empty while the site may not be reached
  std::string server_ip;       // with or without a prefix length
  uint16_t server_port = 0;
  std::vector<std::string> remote_subnets;
  // In a stored record the site's full address list; what a message carries
  // here is replaced on add and update.
  std::vector<std::string> allowed_ips;
  std::vector<Alias> aliases;
  // Where the site's peer is now, beside the server's record; never
  // serialised.
  PathState path;

  bool operator==(const SiteConfig&) const = default;
};

// JSON as the control server writes it: every member but siteId is left out
// when empty; aliases always carry both keys. Decoding follows Go's rules
// (lib/jsondecode): unknown keys are ignored, a wrong kind is an error.
json::OrderedJson ToJson(const Alias& alias);
json::OrderedJson ToJson(const SiteConfig& site);
Status DecodeAlias(const json::OrderedJson& value, const jsondecode::Location& at, Alias& out);
Status DecodeSiteConfig(const json::OrderedJson& value, const jsondecode::Location& at, SiteConfig& out);

}  // namespace korvel::engine::peers
