/*
 * Two polling phases share one tunnel client and one context. FindSites fixes the set of listed
 * sites without drawing, and a connection seen there ends the wait early. Otherwise
 * WaitForAnySiteConnection runs the spinner program in the foreground while a task group runs
 * PollUntilConnected beside it. The task reports by sending messages, which the model turns into a
 * quit and, for a timeout or Ctrl+C, a flag. Those flags are read after the program has returned
 * and the task is joined.
 */
#include "cli/cmd/ssh/site_wait.h"

#include "lib/task/group.h"

namespace korvel::cli::cmd::ssh {

std::vector<int64_t> SiteList(const api::SignSSHKeyData& data) {
  std::vector<int64_t> sites;
  if (data.SiteID != 0) sites.push_back(data.SiteID);
  for (int64_t id : data.SiteIDs) {
    // Duplicates need no check here because FindSites collects matches in a set: 4, 7, 4 gives at
    // most the two sites 4 and 7.
    if (id != 0) sites.push_back(id);
  }
  return sites;
}

Result<FoundSites> FindSites(const task::Context& ctx, const tunnel::Client& client,
                             const std::vector<int64_t>& sites, const SiteWaitTimes& times) {
  FoundSites result;
  auto deadline = task::Clock::now() + times.find;
  while (task::Clock::now() < deadline) {
    // A failed read counts as a poll that listed nothing, so a brief engine error costs one
    // interval and not the command.
    if (auto status = client.GetStatus(&ctx)) {
      for (int64_t id : sites) {
        auto peer = status->PeerStatuses.find(id);
        if (peer == status->PeerStatuses.end()) continue;
        result.found.insert(id);
        result.connected = result.connected || peer->second.Connected;
      }
    }
    // One listed site is enough to return. Sites the engine lists later are not in the set, so the
    // second phase does not watch them.
    if (!result.found.empty()) return result;
    // Ctrl+C here must stop the command, not lead on to a session.
    if (!task::SleepFor(ctx, times.poll)) return Fail(ctx.ErrOrCancelled());
  }
  return Failf("no sites were added to the connection; the JIT connect request may have failed");
}

// False has two causes here, and the caller tells them apart by asking the context.
bool PollUntilConnected(const task::Context& ctx, const tunnel::Client& client, const std::set<int64_t>& found,
                        task::Clock::time_point deadline, std::chrono::milliseconds poll) {
  while (task::Clock::now() < deadline) {
    if (auto status = client.GetStatus(&ctx)) {
      for (int64_t id : found) {
        auto peer = status->PeerStatuses.find(id);
        if (peer != status->PeerStatuses.end() && peer->second.Connected) return true;
      }
    }
    if (!task::SleepFor(ctx, poll)) return false;
  }
  return false;
}

Status WaitForAnySiteConnection(const task::Context& ctx, const tunnel::Client& client,
                                const std::vector<int64_t>& sites, const SiteWaitTimes& times) {
  auto found = FindSites(ctx, client, sites, times);
  if (!found) return Fail(found.error());
  if (found->connected) return {};

  ConnectSpinnerModel model;
  term::Program program(model, term::ProgramOptions{.output_fd = 1, .context = ctx});
  model.SetColorMode(program.color_mode());
  term::Sender sender = program.sender();
  Status ran;
  {
    task::TaskGroup poller(ctx);
    poller.Go([&client, &found, &times, sender](const task::Context& poll_ctx) {
      // Counted from the start of this task, so the time spent in FindSites does not shorten it.
      auto deadline = task::Clock::now() + times.connect;
      if (PollUntilConnected(poll_ctx, client, found->found, deadline, times.poll)) {
        sender.Send(term::Msg::Custom(ConnectSpinnerModel::kSiteConnectedMsg));
      } else if (!poll_ctx.Done()) {
        // Sent only while the context still runs; a poll stopped because the screen closed is no
        // timeout.
        sender.Send(term::Msg::Custom(ConnectSpinnerModel::kSiteConnectTimedOutMsg));
      }
    });
    ran = program.Run();
  }  // the poller is stopped and joined here
  if (!ran) return Fail(Wrap(ran.error(), "spinner error"));
  if (model.timed_out()) {
    return Failf(
        "Timed out waiting for site to connect. Please disconnect (down) then reconnect (up) the client and try "
        "again.");
  }
  if (model.canceled()) return Failf("connection canceled");
  // A signal ends the program too; that is no connection.
  if (ctx.Done()) return Fail(ctx.ErrOrCancelled());
  return {};
}

ConnectSpinnerModel::ConnectSpinnerModel()
    : spinner_(term::Spinner::DotFrames(), std::chrono::milliseconds(100),
               term::Style{.foreground = term::Color::Basic(6)}) {}

term::Cmd ConnectSpinnerModel::Init() { return spinner_.Tick(); }

term::Cmd ConnectSpinnerModel::Update(const term::Msg& msg) {
  if (msg.Is(kSiteConnectedMsg)) return term::Cmd::Quit();
  if (msg.Is(kSiteConnectTimedOutMsg)) {
    timed_out_ = true;
    return term::Cmd::Quit();
  }
  if (msg.IsKey(term::KeyType::kCtrlC)) {
    canceled_ = true;
    return term::Cmd::Quit();
  }
  // Other messages go to the spinner, whose returned command keeps the animation going.
  return spinner_.Update(msg);
}

std::string ConnectSpinnerModel::View() const { return spinner_.View(color_mode_) + " Connecting...\n"; }

}  // namespace korvel::cli::cmd::ssh
