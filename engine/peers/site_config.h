// One remote site as the control server describes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // The LAN endpoint in use; never serialised.
  std::string active_local_endpoint;
  // The new source of the site that the device followed on the direct path,
  // beside the server's endpoint, which stays as given; never serialised.
  std::string roamed_endpoint;
  // The relay ("a:port") the server's relay answer switched the peer to,
  // beside the server's relayEndpoint, which stays as given; never serialised.
  std::string relayed_endpoint;
  // Every address ("a:port") the engine resolved or wrote for the site in
  // this run: a datagram from one of them is no roam; never serialised.
  std::vector<std::string> paths_seen;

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
