// `logout` with what it talks to made replaceable, for tests.
#pragma once

#include <chrono>
#include <functional>

#include "cli/internal/tunnel/client.h"
#include "lib/cmdline/command.h"
#include "lib/errors/errors.h"
#include "lib/term/widgets.h"

namespace korvel::cli::cmd::auth {

struct LogoutOptions {
  tunnel::Client engine = tunnel::NewClient();
  // Asks whether to stop the engine; the terminal form by default.
  std::function<Result<bool>(const term::ConfirmOptions&)> confirm = [](const term::ConfirmOptions& options) {
    return term::Confirm(options, task::Context::Background());
  };
  std::chrono::milliseconds stop_poll_interval{200};
  int stop_polls = 50;  // 10 s in all
};

Status LogoutWith(cmdline::Command& cmd, const LogoutOptions& options);

}  // namespace korvel::cli::cmd::auth
