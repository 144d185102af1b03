// The certificate the portal signs for a login's key, checked before any
// client is given it: a certificate that ssh(1) cannot offer leaves the user
// at the host's password prompt, or at a refusal, with no word of why.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::sshkeys {

// The OpenSSH user certificate type for an Ed25519 key.
inline constexpr std::string_view kEd25519CertType = "ssh-ed25519-cert-v01@openssh.com";

// Holds when certificate is one authorized-keys line ("<type> <Base64>
// [comment]", surrounding white space ignored) whose blob is a complete
// OpenSSH Ed25519 user certificate (the layout of OpenSSH's
// PROTOCOL.certkeys, nothing after its signature) for public_key, the
// "ssh-ed25519 <Base64>" line of GenerateKeyPair. The CA's signature is not
// checked: which CA the host trusts is the host's business. The error says
// what is wrong ("the reply holds no certificate", "the certificate is for
// another key", ...).
Status CheckCertificate(std::string_view certificate, std::string_view public_key);

}  // namespace korvel::cli::sshkeys
