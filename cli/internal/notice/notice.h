// One-time notices: short announcements in a framed banner before a command
// runs, each shown at most once per user (remembered in notices.json of the
// configuration folder).
#pragma once

#include <cstddef>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/config/config.h"
#include "lib/errors/errors.h"
#include "lib/term/style.h"

namespace korvel::cli::notice {

struct Notice {
  std::string id;           // key in the state file
  std::string min_version;  // inclusive; empty: no lower bound
  std::string max_version;  // inclusive; empty: no upper bound
  std::function<bool(const config::Config&)> condition;                  // empty: always
  std::function<std::vector<std::string>(const config::Config&)> lines;  // title, then body
};

// The registered notices, in the order they are shown.
const std::vector<Notice>& Registry();

// Which notices were shown: "shown" maps an id to true.
struct State {
  std::map<std::string, bool> Shown;
  bool WasShown(const std::string& id) const;
  void MarkShown(const std::string& id) { Shown[id] = true; }
};

// <configuration folder>/notices.json.
Result<std::string> NoticesFilePath();
// Read only when it is a regular file of at most kMaxNoticesFileBytes.
inline constexpr std::size_t kMaxNoticesFileBytes = std::size_t{64} << 10;
// A missing file is an empty state. Errors: "read notices state: ...",
// "parse notices state: ..." (also for an empty file).
Result<State> LoadState();
// Written in place (0644 when created), indented, no final line feed. Under
// sudo the file and the folders made belong to the invoking user.
Status SaveState(const State& state);

// Whether current lies within the notice's bounds; a bound that is no valid
// version excludes the notice.
bool NoticeMatchesVersion(const Notice& notice, std::string_view current);

// The banner: bold title in colour 220, the body in 252, in a rounded cyan
// frame with padding and a margin of one line; an empty line before it and
// after it. Nothing for no lines.
std::string Banner(const std::vector<std::string>& lines, term::ColorMode mode);

// Shows each pending notice of the registry once and records it. Without a
// configuration nothing happens.
Status ShowPending(const config::Config* config);
// The same over any registry and version, printing to out.
Status ShowPending(const config::Config* config, const std::vector<Notice>& registry, std::string_view current,
                   std::ostream& out, term::ColorMode mode);

}  // namespace korvel::cli::notice
