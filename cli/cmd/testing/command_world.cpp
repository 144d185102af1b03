/*
 * Gives a command test its own folder, configuration, account store and context, and points the
 * shared console logger at two string streams. The logger's first writer and the command's own
 * output use the same stream, so their text stays in the order it was written. Construction
 * redirects the logger and destruction sends it back to descriptors 1 and 2, so two worlds must
 * not overlap in time.
 */
#include "cli/cmd/testing/command_world.h"

#include <unistd.h>

#include <atomic>

#include "cli/internal/config/context.h"
#include "cli/internal/logger/logger.h"

namespace korvel::cli::cmd::testing {
namespace {

namespace fs = std::filesystem;

class StreamWriter final : public logger::Writer {
 public:
  explicit StreamWriter(std::shared_ptr<std::ostringstream> stream) : stream_(std::move(stream)) {}
  void Write(std::string_view text) override { *stream_ << text; }

 private:
  std::shared_ptr<std::ostringstream> stream_;
};

}  // namespace

CommandWorld::CommandWorld() {
  // The process id separates test processes running side by side, the counter separates worlds
  // within one: the first in process 812 gets korvel-cmd-812-1.
  static std::atomic<int> counter{0};
  dir_ = fs::temp_directory_path() / ("korvel-cmd-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  // Process ids are reused, so a folder of this name may remain from an earlier run.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  config_ = std::make_shared<config::Config>();
  config_->log_file = (dir_ / "logs" / "client.log").string();
  accounts_ = std::make_shared<config::AccountStore>((dir_ / "accounts.json").string());
  cmd_.SetContext(config::WithAccountStore(config::WithConfig(cmdline::CommandContext(task_), config_), accounts_));
  cmd_.SetOut(out_.get());
  logger::GetLogger().SetOutput(std::make_shared<StreamWriter>(out_), std::make_shared<StreamWriter>(err_));
}

CommandWorld::~CommandWorld() {
  logger::GetLogger().SetOutput(logger::NewFdWriter(1), logger::NewFdWriter(2));
  // With an error_code a failed removal does not throw out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void CommandWorld::LogIn(const std::string& email, const std::string& host) {
  config::Account account;
  account.UserID = "42";
  account.Host = host;
  account.Email = email;
  account.SessionToken = "session-42";
  accounts_->Accounts["42"] = account;
  accounts_->ActiveUserID = "42";
}

void CommandWorld::ClearOutput() {
  out_->str("");
  err_->str("");
}

std::string CommandWorld::SocketPath(const std::string& name) {
  return "/tmp/korvel-cmd-" + std::to_string(getpid()) + "-" + name + ".sock";
}

}  // namespace korvel::cli::cmd::testing
