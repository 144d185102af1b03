#include "cli/internal/notice/notice.h"

#include <fcntl.h>
#include <unistd.h>

#include "cli/internal/version/version.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/term/box.h"
#include "lib/text/quote.h"

namespace korvel::cli::notice {
namespace {

namespace jd = jsondecode;

Status DecodeState(const json::OrderedJson& document, State& state) {
  return jd::Object(document, {},
                    {
                        {"shown",
                         [&](auto& v, auto& loc) {
                           return jd::Map(v, loc, state.Shown,
                                          [](const json::OrderedJson& item, const jd::Location& at, bool& out) {
                                            return jd::Bool(item, at, out);
                                          });
                         }},
                    });
}

Status WriteInPlace(const std::string& path, std::string_view data, std::optional<fsutil::Owner> owner) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "open {}", path));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrapf(ErrnoError(errno), "write {}", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "chown {}", path));
  }
  if (fd.Close() != 0) return Fail(Wrapf(ErrnoError(errno), "close {}", path));
  return {};
}

// The one notice introduces companion mode, which never turns on here; its
// bounds already keep it from this version.
std::vector<std::string> CompanionIntroLines(const config::Config&) {
  return {"Companion mode", "On Windows, the Korvel desktop app can now manage your accounts for the CLI."};
}

}  // namespace

const std::vector<Notice>& Registry() {
  static const std::vector<Notice> registry = {
      {"companion-mode-intro-windows-v1", "0.11.0", "0.11.0", [](const config::Config&) { return false; },
       CompanionIntroLines},
  };
  return registry;
}

bool State::WasShown(const std::string& id) const {
  auto it = Shown.find(id);
  return it != Shown.end() && it->second;
}

Result<std::string> NoticesFilePath() {
  auto dir = config::GetKorvelConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/notices.json";
}

Result<State> LoadState() {
  auto path = NoticesFilePath();
  if (!path) return Fail(path.error());
  auto content = fsutil::ReadRegularFile(*path, kMaxNoticesFileBytes);
  if (!content) {
    if (content.error().Is(ErrorCode::kNotFound)) return State{};
    return Fail(Wrap(content.error(), "read notices state"));
  }
  auto document = json::Parse(*content);
  if (!document) return Fail(Wrap(document.error(), "parse notices state"));
  State state;
  if (auto st = DecodeState(*document, state); !st) return Fail(Wrap(st.error(), "parse notices state"));
  return state;
}

Status SaveState(const State& state) {
  auto dir = config::GetKorvelConfigDir();
  if (!dir) return Fail(dir.error());
  const std::optional<fsutil::Owner> owner = fsutil::SudoInvoker();
  if (auto st = fsutil::MakeDirs(*dir, 0755, owner); !st) return Fail(Wrap(st.error(), "create config directory"));
  auto path = NoticesFilePath();
  if (!path) return Fail(path.error());
  json::OrderedJson document = json::OrderedJson::object();
  json::OrderedJson shown = json::OrderedJson::object();
  for (const auto& [id, value] : state.Shown) shown[id] = value;
  document["shown"] = std::move(shown);
  if (auto st = WriteInPlace(*path, json::DumpIndented(document), owner); !st) {
    return Fail(Wrap(st.error(), "write notices state"));
  }
  return {};
}

bool NoticeMatchesVersion(const Notice& notice, std::string_view current) {
  if (!notice.min_version.empty()) {
    auto order = version::CompareVersions(current, notice.min_version);
    if (!order || *order < 0) return false;
  }
  if (!notice.max_version.empty()) {
    auto order = version::CompareVersions(current, notice.max_version);
    if (!order || *order > 0) return false;
  }
  return true;
}

std::string Banner(const std::vector<std::string>& lines, term::ColorMode mode) {
  if (lines.empty()) return "";
  // Lines may carry configured values: escaped before they are styled.
  std::string content = term::Style{.bold = true, .foreground = term::Color::Ansi256(220)}.Render(
      text::EscapeControls(lines[0]), mode);
  std::string body;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) body += "\n";
    body += text::EscapeControls(lines[i]);
  }
  if (!body.empty()) content += "\n\n" + term::Style{.foreground = term::Color::Ansi256(252)}.Render(body, mode);
  const term::BoxOptions frame{.border = term::Color::Basic(6)};
  return "\n" + term::RoundedBox(content, frame, mode) + "\n\n";
}

Status ShowPending(const config::Config* config, const std::vector<Notice>& registry, std::string_view current,
                   std::ostream& out, term::ColorMode mode) {
  if (config == nullptr) return {};
  auto state = LoadState();
  if (!state) return Fail(state.error());
  bool shown_any = false;
  for (const Notice& notice : registry) {
    if (state->WasShown(notice.id)) continue;
    if (!NoticeMatchesVersion(notice, current)) continue;
    if (notice.condition && !notice.condition(*config)) continue;
    out << Banner(notice.lines ? notice.lines(*config) : std::vector<std::string>{}, mode);
    out.flush();
    state->MarkShown(notice.id);
    shown_any = true;
  }
  if (!shown_any) return {};
  return SaveState(*state);
}

Status ShowPending(const config::Config* config) {
  return ShowPending(config, Registry(), version::kVersion, std::cout, term::DetectColorMode(STDOUT_FILENO));
}

}  // namespace korvel::cli::notice
