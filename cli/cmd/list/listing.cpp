// The two listings: private resources (plain names, or details) and
// applications. Plain lines on standard output, for reading and for scripts.
#include <fmt/format.h>

#include <ostream>

#include "cli/cmd/list/list.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "lib/text/pad.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::list {

using cmdline::Command;

namespace {

// Changes only the bytes a to z, so multi-byte UTF-8 text passes through intact and the locale
// plays no part: "Https" becomes "HTTPS".
std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Without a usable account the shared client has no portal to ask: say so
// before any request goes out.
Result<std::shared_ptr<api::Client>> LoggedInClient(const Command& cmd) {
  // The account is only checked for, not used: the client returned is the one already in the
  // context.
  auto account = config::AccountStoreFromContext(cmd.Context())->ActiveAccount();
  if (!account) return Fail(account.error());
  return api::FromContext(cmd.Context());
}

}  // namespace

// Prints in the portal's order. No labels means no filter; with several, a resource needs to match
// just one.
void PrintPrivateAliases(std::ostream& out, const std::vector<api::PrivateResourceItem>& resources, bool details,
                         const std::vector<std::string>& labels) {
  std::vector<std::string> patterns;
  // Normalised once, ahead of the loop: " DB " becomes "db". A blank label becomes "", which
  // find() locates in any string, so it lets every resource through.
  for (const std::string& label : labels) patterns.push_back(text::ToLower(text::TrimSpace(label)));

  for (const api::PrivateResourceItem& resource : resources) {
    // The alias wins and the address is the fallback. Filtering and printing both use this choice,
    // so an address hidden behind an alias cannot be matched by a label.
    const std::string& shown = !resource.Alias.empty() ? resource.Alias : resource.AliasAddress;
    if (shown.empty()) continue;
    if (!patterns.empty()) {
      // Lower-cased copies serve the matching only; the output keeps the portal's spelling.
      const std::string name = text::ToLower(resource.Name);
      const std::string mode = text::ToLower(resource.Mode);
      const std::string shown_lower = text::ToLower(shown);
      bool matched = false;
      for (const std::string& pattern : patterns) {
        if (name.find(pattern) != std::string::npos || mode.find(pattern) != std::string::npos ||
            shown_lower.find(pattern) != std::string::npos) {
          matched = true;
          // One match is enough, and a resource that fits two labels is still printed once.
          break;
        }
      }
      if (!matched) continue;
    }
    // What the portal sent, escaped: a name must not rewrite the terminal.
    using text::EscapeControls;
    if (!details) {
      out << EscapeControls(shown) << "\n";
    } else {
      out << EscapeControls(shown) << "\t"
          << fmt::format("name={}, vip={}, target={}:{}, mode={}", EscapeControls(resource.Name),
                         EscapeControls(resource.AliasAddress), EscapeControls(resource.Destination),
                         resource.DestinationPort, EscapeControls(resource.Mode))
          << "\n";
    }
  }
}

void PrintApps(std::ostream& out, const std::vector<api::AppItem>& apps) {
  for (const api::AppItem& app : apps) {
    using text::EscapeControls;
    const std::string mode = app.Mode.empty() ? "HTTP" : ToUpperAscii(app.Mode);
    // Escaping comes before padding, so the width of 16 counts the characters actually written.
    out << "[" << EscapeControls(mode) << "]\t" << text::PadRight(EscapeControls(app.Name), 16) << "\t"
        << EscapeControls(app.Url) << "\n";
  }
}

// A single GetMyApps reply carries both resources and applications, so the hint about applications
// costs no second request.
Status ResourcesMain(Command& cmd, const ListOpts& opts) {
  auto client = LoggedInClient(cmd);
  if (!client) return Fail(client.error());
  auto apps = (*client)->GetMyApps(cmd.Context().Task());
  if (!apps) return Fail(Wrap(apps.error(), "获取已授权资源列表失败"));

  std::ostream& out = cmd.Out();
  // Tests the list before any filtering. When labels or missing names leave nothing to show, the
  // other branch runs and prints nothing.
  if (apps->PrivateResources.empty()) {
    out << "未找到已授权的私网直连资源 (Private Resources)。\n";
    if (!apps->List.empty()) {
      out << fmt::format("提示: 当前账号拥有 {} 个 Web/SSH 代理应用，可运行 'korvel list apps' 查看。\n",
                         apps->List.size());
    }
  } else {
    PrintPrivateAliases(out, apps->PrivateResources, opts.details, opts.labels);
  }
  out.flush();
  return {};
}

// Takes no options, so labels and details have no effect on this listing.
Status AppsMain(Command& cmd) {
  auto client = LoggedInClient(cmd);
  if (!client) return Fail(client.error());
  auto apps = (*client)->GetMyApps(cmd.Context().Task());
  // The output stream is first touched after this check, so a failed request leaves standard
  // output empty.
  if (!apps) return Fail(Wrap(apps.error(), "获取已授权应用列表失败"));

  std::ostream& out = cmd.Out();
  if (apps->List.empty()) {
    out << "未找到已授权的应用资产 (No applications found)。\n";
  } else {
    PrintApps(out, apps->List);
  }
  out.flush();
  return {};
}

}  // namespace korvel::cli::cmd::list
