// The wait for the resource's site: first until the engine lists one of the
// sites (no screen), then, when none of them is connected yet, until one is,
// with a spinner. `ssh` and `scp` share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "cli/internal/api/records.h"
#include "cli/internal/tunnel/client.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/term/program.h"
#include "lib/term/spinner.h"

namespace korvel::cli::cmd::ssh {

struct SiteWaitTimes {
  std::chrono::milliseconds find{std::chrono::seconds(15)};
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds poll{500};
};

// The sign data's siteId when not 0, then every non-zero siteIds entry, in
// order; duplicates stay.
std::vector<int64_t> SiteList(const api::SignSSHKeyData& data);

// Ends when one of the sites is connected. Errors: "no sites were added to the
// connection; ...", "Timed out waiting for site to connect. ...",
// "connection canceled" (Ctrl+C on the screen), "spinner error: ...", or the
// context's error when it ends first.
Status WaitForAnySiteConnection(const task::Context& ctx, const tunnel::Client& client,
                                const std::vector<int64_t>& sites, const SiteWaitTimes& times = {});

// Phase one: polls until the engine lists any of the sites, for at most
// times.find. `connected` tells whether a found site was connected in the
// poll that found it.
struct FoundSites {
  std::set<int64_t> found;
  bool connected = false;
};
Result<FoundSites> FindSites(const task::Context& ctx, const tunnel::Client& client,
                             const std::vector<int64_t>& sites, const SiteWaitTimes& times);

// Phase two's poller: true once a found site is connected, false when the
// deadline passed or ctx ended.
bool PollUntilConnected(const task::Context& ctx, const tunnel::Client& client, const std::set<int64_t>& found,
                        task::Clock::time_point deadline, std::chrono::milliseconds poll);

// The connect screen: a cyan spinner and " Connecting...".
class ConnectSpinnerModel : public term::Model {
 public:
  static constexpr int kSiteConnectedMsg = 1;
  static constexpr int kSiteConnectTimedOutMsg = 2;

  ConnectSpinnerModel();
  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() const override;
  // The colour depth the program draws with.
  void SetColorMode(term::ColorMode mode) { color_mode_ = mode; }

  bool timed_out() const { return timed_out_; }
  bool canceled() const { return canceled_; }

 private:
  term::Spinner spinner_;
  term::ColorMode color_mode_ = term::ColorMode::kNone;
  bool timed_out_ = false;
  bool canceled_ = false;
};

}  // namespace korvel::cli::cmd::ssh
