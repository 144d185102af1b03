// The JSON body of POST "/connection".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::cli::authdaemon {

// The account's rights.
struct ConnectionMetadata {
  std::string sudo_mode;                   // "sudoMode": "full", "commands", anything else means none
  std::vector<std::string> sudo_commands;  // "sudoCommands"
  bool homedir = false;                    // "homedir"
  std::vector<std::string> groups;         // "groups"
};

struct ConnectionRequest {
  std::string ca_cert;          // "caCert": the SSH CA's public key text
  std::string nice_id;          // "niceId": the principal to record for the user
  std::string username;         // "username"
  ConnectionMetadata metadata;  // "metadata"
};

// Decodes as Go's encoding/json would into the record: keys match exactly or,
// failing that, in any letter case; unknown keys are ignored; null leaves a
// member as it is; a value of the wrong kind is an error.
Result<ConnectionRequest> DecodeConnectionRequest(std::string_view body);

}  // namespace korvel::cli::authdaemon
