/*
 * Decides whether a connection request may go ahead, before ProcessConnection starts any step. The
 * checks run in a fixed order, user name, principal, sudo commands, CA text, and the first failure
 * is returned; its text becomes the reply.
 */
#include "cli/internal/authdaemon/request_check.h"

#include "cli/internal/authdaemon/ca_cert.h"
#include "cli/internal/authdaemon/sudoers.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::authdaemon {

namespace {

Status CheckUsername(const std::string& username, const HostPaths& paths) {
  if (username.empty()) return {};
  if (!IsPlainAccountName(username)) return Failf("username {} is not a plain account name", text::Quote(username));
  if (username == "root") return Failf("username \"root\" is refused");
  auto account = LookupUser(username);
  if (!account) return Fail(Wrapf(account.error(), "lookup user {}", username));
  // A name without an account passes, since the account is made later.
  if (!account->has_value()) return {};
  UidRange range = ReadUidRange(paths.login_defs);
  uid_t uid = (*account)->uid;
  // Both ends matter: with a range of 1000 to 60000, daemon (1) falls below it and nobody (65534)
  // above.
  if (uid < range.min || uid > range.max) {
    return Failf("username {} is a system account (uid {})", text::Quote(username), uid);
  }
  return {};
}

Status CheckPrincipal(std::string_view principal) {
  for (char c : principal) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {
      return Failf("principal {} holds white space or a control character", text::Quote(principal));
    }
  }
  return {};
}

}  // namespace

Status CheckConnectionRequest(const ConnectionRequest& request, const HostPaths& paths) {
  if (auto checked = CheckUsername(request.username, paths); !checked) return checked;
  if (auto checked = CheckPrincipal(request.nice_id); !checked) return checked;
  if (request.metadata.sudo_mode == "commands") {
    for (const auto& command : request.metadata.sudo_commands) {
      std::string_view trimmed = text::TrimSpace(command);
      // A list of blanks only passes here and fails later in the sudo step.
      if (trimmed.empty()) continue;
      if (auto checked = ValidateSudoCommand(trimmed); !checked) return checked;
    }
  }
  if (std::string ca = NormalizeCAText(request.ca_cert); !ca.empty()) {
    if (auto checked = ValidateCAText(ca); !checked) return checked;
  }
  return {};
}

}  // namespace korvel::cli::authdaemon
