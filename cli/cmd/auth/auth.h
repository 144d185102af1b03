// The `auth` group and the account commands that live with it: `login`,
// `logout` and `auth status` (also `whoami`).
#pragma once

#include <memory>
#include <string>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::auth {

struct LoginCmdOpts {
  std::string endpoint;  // --endpoint, or the positional argument
  std::string token;     // --token
};

// "auth" with the children "login [entry-url]", "logout" and "status" (alias "whoami").
std::unique_ptr<cmdline::Command> AuthCommand();
// "login [entry-url]": placed at the top of the tree and under `auth`.
std::unique_ptr<cmdline::Command> LoginCmd();

// The operations behind the commands; `logout` and `whoami` at the top of the
// tree run the same ones.
Status LoginMain(cmdline::Command& cmd, const LoginCmdOpts& opts);
Status LogoutMain(cmdline::Command& cmd);
Status StatusMain(cmdline::Command& cmd);

}  // namespace korvel::cli::cmd::auth
