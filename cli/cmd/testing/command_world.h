// Test support for the tunnel commands: a command with the context the root
// would give it (configuration, account store), whose standard output (the
// console logger's Info and Success lines and cmd.Out()) and standard error
// (Warning and Error lines) are collected in order.
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "cli/internal/config/accounts.h"
#include "cli/internal/config/config.h"
#include "lib/cmdline/command.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::testing {

class CommandWorld {
 public:
  // A fresh folder; log_file is <folder>/logs/client.log; nobody logged in.
  CommandWorld();
  ~CommandWorld();  // gives the console logger its file descriptors back
  CommandWorld(const CommandWorld&) = delete;
  CommandWorld& operator=(const CommandWorld&) = delete;

  cmdline::Command& cmd() { return cmd_; }
  const std::filesystem::path& dir() const { return dir_; }
  config::Config& config() { return *config_; }
  config::AccountStore& accounts() { return *accounts_; }
  // The command's context; cancel it as a signal would.
  const task::Context& task() const { return task_; }

  // An active account with a session token.
  void LogIn(const std::string& email, const std::string& host);

  std::string Out() const { return out_->str(); }
  std::string Err() const { return err_->str(); }
  void ClearOutput();

  // A unix socket path of this test process for a fake engine.
  static std::string SocketPath(const std::string& name);

 private:
  std::filesystem::path dir_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<config::AccountStore> accounts_;
  task::Context task_ = task::Context::Background().WithCancel();
  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
  std::shared_ptr<std::ostringstream> err_ = std::make_shared<std::ostringstream>();
  cmdline::Command cmd_{"test"};
};

}  // namespace korvel::cli::cmd::testing
