/*
 * Fetches the release manifest, turns it into typed records and tells whether a newer CLI version
 * exists. The calls build on each other: CheckForUpdate uses GetLatestRelease, which uses
 * FetchManifest, and that decodes the body through DecodeManifest and Reader. CheckForUpdateAsync
 * sits on top: it announces from the cache file right away and may start one background task that
 * runs CheckForUpdate and records the outcome for a later call.
 */
#include "cli/internal/version/version.h"

#include <cstdlib>

#include "cli/internal/logger/logger.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"
#include "lib/semver/semver.h"
#include "lib/text/quote.h"
#include "lib/task/group.h"

namespace korvel::cli::version {
namespace {

using json::OrderedJson;

// Reads members that are present and of the right type; a wrong type is an
// error naming the member's key path in the manifest.
class Reader {
 public:
  // Keeps only a reference to j, so the JSON value must outlive the Reader. The location is the
  // path of j in the manifest, to which a member's key is added in errors.
  explicit Reader(const OrderedJson& j, jsondecode::Location at = {}) : j_(j), at_(std::move(at)) {}

  const jsondecode::Location& At() const { return at_; }

  // An absent or null member is a success and leaves out as it was, so the default in the record
  // stands.
  Status String(const char* key, std::string& out) const {
    const OrderedJson* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return TypeError(key, "a string", *v);
    out = v->get<std::string>();
    return {};
  }
  Status Int(const char* key, int64_t& out) const {
    const OrderedJson* v = Find(key);
    if (v == nullptr) return {};
    // The shared decoder words a fraction, an exponent or a number past 64
    // bits as every other record does.
    return jsondecode::Int64(*v, at_.Key(key), out);
  }
  // Returns null both for an absent member and for one of the wrong type; only st tells them
  // apart, so the caller has to look at it.
  const OrderedJson* Object(const char* key, Status& st) const {
    const OrderedJson* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      st = TypeError(key, "an object", *v);
      return nullptr;
    }
    return v;
  }

 private:
  const OrderedJson* Find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Status TypeError(const char* key, std::string_view expected, const OrderedJson& got) const {
    return Fail(jsondecode::TypeError(got, at_.Key(key), expected));
  }
  const OrderedJson& j_;
  jsondecode::Location at_;
};

Status DecodeAsset(const OrderedJson& j, const jsondecode::Location& at, PlatformAsset& a) {
  Reader r(j, at);
  // The whole list is built before the loop runs, so the later members are read even after one
  // fails; the first failure in list order is the one returned.
  for (auto st : {r.String("version", a.Version), r.String("filename", a.Filename), r.Int("size", a.Size),
                  r.String("size_human", a.SizeHuman), r.String("sha256", a.SHA256), r.String("url", a.URL),
                  r.String("archive_url", a.ArchiveURL)}) {
    if (!st) return st;
  }
  return {};
}

Status DecodePlatforms(const Reader& r, std::map<std::string, PlatformAsset>& out) {
  Status st;
  const OrderedJson* platforms = r.Object("platforms", st);
  if (!st) return st;
  if (platforms == nullptr) return {};
  const jsondecode::Location at = r.At().Key("platforms");
  for (const auto& [key, value] : platforms->items()) {
    if (!value.is_object()) return Fail(jsondecode::TypeError(value, at.Key(key), "an object"));
    // out[key] creates the entry before it is decoded, so a failure can leave a partly filled
    // asset in the map. DecodeManifest then drops the whole manifest with the error.
    if (auto s = DecodeAsset(value, at.Key(key), out[key]); !s) return s;
  }
  return {};
}

Result<VersionManifest> DecodeManifest(const OrderedJson& j) {
  if (!j.is_object()) return Fail(jsondecode::TypeError(j, {}, "an object"));
  VersionManifest m;
  Reader r(j);
  if (auto st = r.String("version", m.Version); !st) return Fail(st.error());
  if (auto st = r.String("updated_at", m.UpdatedAt); !st) return Fail(st.error());
  Status st;
  if (const OrderedJson* cli = r.Object("cli", st)) {
    Reader c(*cli, jsondecode::Location{"cli"});
    for (auto s : {c.String("version", m.CLI.Version), c.String("release_date", m.CLI.ReleaseDate),
                   c.String("release_notes", m.CLI.ReleaseNotes), c.String("min_version", m.CLI.MinVersion),
                   DecodePlatforms(c, m.CLI.Platforms)}) {
      if (!s) return Fail(s.error());
    }
  }
  // A cli member that is not an object gives a null pointer and skips the block above, so its
  // error is picked up here.
  if (!st) return Fail(st.error());
  if (auto s = DecodePlatforms(r, m.Platforms); !s) return Fail(s.error());
  return m;
}

std::string_view StripV(std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; }

// The one background refresh of the process. It is cancelled and joined when
// the process ends, so it never runs past main.
task::TaskGroup& BackgroundTasks() {
  static task::TaskGroup tasks;
  return tasks;
}

}  // namespace

const std::string& ManifestURL() {
  // The environment is read on the first call and the address kept from then on; a later change to
  // the variable has no effect.
  static const std::string url = [] {
    const char* env = std::getenv("KORVEL_VERSIONS_URL");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultManifestURL);
  }();
  return url;
}

Result<int> CompareVersions(std::string_view current, std::string_view other) {
  auto a = semver::Parse(StripV(current));
  if (!a) return Fail(Wrapf(a.error(), "failed to parse current version {}", current));
  auto b = semver::Parse(StripV(other));
  if (!b) return Fail(Wrapf(b.error(), "failed to parse latest version {}", other));
  return semver::Compare(*a, *b);
}

Result<VersionManifest> FetchManifest(const task::Context& ctx) {
  http::Request req{.url = ManifestURL(),
                    .headers = {{"Accept", "application/json"}},
                    .connect_timeout = std::chrono::seconds(10),
                    .timeout = std::chrono::seconds(10),
                    .user_agent = fmt::format("korvel-cli/{} (linux; amd64)", kVersion),
                    .follow_redirects = true,
                    .max_body = kMaxManifestBytes};
  auto res = http::Do(ctx, req);
  if (!res) return Fail(Wrap(res.error(), "failed to fetch release manifest"));
  // The server's text ends up in our error lines: a line feed of its own
  // would print a line that looks like ours.
  if (res->status != 200) {
    return Failf("failed to fetch release manifest: status {}, body: {}", res->status,
                 text::EscapeControls(res->body));
  }
  auto parsed = json::Parse(res->body, ctx);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse release manifest"));
  auto manifest = DecodeManifest(*parsed);
  if (!manifest) return Fail(Wrap(manifest.error(), "failed to parse release manifest"));
  return manifest;
}

Result<ReleaseInfo> GetLatestRelease(const task::Context& ctx) {
  logger::Debug("Checking latest CLI version from {}", ManifestURL());
  auto manifest = FetchManifest(ctx);
  if (!manifest) return Fail(manifest.error());
  if (manifest->CLI.Version.empty()) return Failf("version manifest missing cli.version");
  std::optional<PlatformAsset> asset;
  // The entry under cli.platforms comes first and the top-level platforms map is the fallback.
  // With neither, the release is still returned, with no asset and an empty URL. Within the chosen
  // asset, archive_url stands in for an empty url.
  if (auto it = manifest->CLI.Platforms.find(kAssetKey); it != manifest->CLI.Platforms.end()) {
    asset = it->second;
  } else if (auto top = manifest->Platforms.find(kAssetKey); top != manifest->Platforms.end()) {
    asset = top->second;
  }
  ReleaseInfo info{.TagName = manifest->CLI.Version,
                   .Name = "Korvel CLI " + manifest->CLI.Version,
                   .URL = asset ? (!asset->URL.empty() ? asset->URL : asset->ArchiveURL) : "",
                   .ReleaseNotes = manifest->CLI.ReleaseNotes,
                   .ReleaseDate = manifest->CLI.ReleaseDate,
                   .Asset = asset};
  logger::Debug("Latest cli version: {} (asset url: {})", info.TagName, info.URL);
  return info;
}

// Three outcomes: an error, an empty optional when kVersion is current or ahead, or the release.
// With 1.5.2 running, 1.5.3 compares as -1 and is returned, while 1.5.2 compares as 0 and is not.
Result<std::optional<ReleaseInfo>> CheckForUpdate(const task::Context& ctx) {
  auto release = GetLatestRelease(ctx);
  if (!release) {
    logger::Debug("Update check failed while fetching latest version: {}", release.error().What());
    return Fail(release.error());
  }
  auto cmp = CompareVersions(kVersion, release->TagName);
  if (!cmp) {
    logger::Debug("Update check failed during version comparison current={} latest={} err={}", kVersion,
                  release->TagName, cmp.error().What());
    return Fail(cmp.error());
  }
  logger::Debug("Version comparison current={} latest={} result={}", kVersion, release->TagName, *cmp);
  if (*cmp < 0) return std::optional<ReleaseInfo>(*release);
  return std::optional<ReleaseInfo>();
}

// The callback comes before the refresh and sees only what an earlier check stored; a version
// found by the refresh started here is left for a later call to announce. A cache that cannot be
// read brings no announcement but makes a refresh due.
void CheckForUpdateAsync(const std::function<void(const ReleaseInfo&)>& callback) {
  auto now = std::chrono::system_clock::now();
  auto current = cache::Read();
  if (!current) logger::Debug("Update check cache not used: {}", current.error().What());
  if (auto cached = cache::CachedUpdate(current, now)) callback(*cached);
  // Leaves before the once flag is used, so a later call in the same process can still start the
  // refresh when it falls due.
  if (!cache::ShouldCheck(current, now)) return;
  static std::once_flag once;  // one refresh at most per process
  std::call_once(once, [] {
    // The task captures nothing, neither callback nor locals, so it may go on after this function
    // has returned.
    BackgroundTasks().Go([](const task::Context& ctx) {
      auto found = CheckForUpdate(ctx);
      // A failed check leaves the cache file alone; its old time stays, so the next run finds a
      // refresh still due.
      if (!found) {
        logger::Debug("Background update check failed: {}", found.error().What());
        return;
      }
      (void)cache::Record(*found, std::chrono::system_clock::now());
    });
  });
}

}  // namespace korvel::cli::version
