/*
 * Keeps the result of the last update check in a small JSON file in the config directory, and
 * decides from it whether to announce a release or to ask again. Read and Write convert between
 * the file and UpdateCheckCache. ShouldCheck and CachedUpdate work on the result of Read, errors
 * included, and touch no file. Record stores the outcome of a finished check through Write.
 */
#include <filesystem>

#include "cli/internal/config/config.h"
#include "cli/internal/version/version.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/regular_file.h"
#include "lib/json/json.h"

namespace korvel::cli::version::cache {

Result<std::string> FilePath() {
  auto dir = config::GetKorvelConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/korvel-update-check.json";
}

Result<UpdateCheckCache> Read() {
  auto path = FilePath();
  if (!path) return Fail(Wrap(path.error(), "failed to read cache"));
  auto data = fsutil::ReadRegularFile(*path, kMaxCacheFileBytes);
  if (!data) {
    // No file yet is the normal first run and gives an empty cache; its zero time makes
    // ShouldCheck answer true.
    if (data.error().Is(ErrorCode::kNotFound)) return UpdateCheckCache{};
    return Fail(Wrap(data.error(), "failed to read cache"));
  }
  auto parsed = json::Parse(*data);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse cache"));
  UpdateCheckCache cache;
  if (!parsed->is_object()) return Fail(Wrap(Error("not an object"), "failed to parse cache"));
  if (auto it = parsed->find("last_check_time"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Wrap(Error("last_check_time is not a string"), "failed to parse cache"));
    auto t = timefmt::ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(Wrap(t.error(), "failed to parse cache"));
    cache.LastCheckTime = *t;
  }
  // Both keys are optional, since Write leaves out empty ones; an absent or null key keeps the
  // field empty.
  for (auto [key, field] : {std::pair{"latest_version", &cache.LatestVersion}, std::pair{"update_url", &cache.UpdateURL}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Wrap(Errorf("{} is not a string", key), "failed to parse cache"));
    *field = it->get<std::string>();
  }
  return cache;
}

Status Write(const UpdateCheckCache& cache) {
  auto path = FilePath();
  if (!path) return Fail(Wrap(path.error(), "failed to get korvel config directory"));
  std::string dir = std::filesystem::path(*path).parent_path();
  auto owner = fsutil::SudoInvoker();
  if (auto st = fsutil::MakeDirs(dir, 0755, owner); !st) return Fail(Wrap(st.error(), "failed to create cache directory"));
  json::OrderedJson j;
  j["last_check_time"] = timefmt::FormatRFC3339Nano(cache.LastCheckTime);
  json::PutOmitEmpty(j, "latest_version", cache.LatestVersion);
  json::PutOmitEmpty(j, "update_url", cache.UpdateURL);
  fsutil::AtomicWriteOptions options{.mode = 0600, .temp_prefix = "korvel-update-check-", .temp_suffix = ".tmp"};
  if (owner) {
    options.owner_uid = owner->uid;
    options.owner_gid = owner->gid;
  }
  if (auto st = fsutil::WriteFileAtomic(*path, json::DumpIndented(j), options); !st) {
    return Fail(Wrap(st.error(), "failed to commit cache file"));
  }
  return {};
}

// A cache that failed to read or has no check time is due at once. The limit is inclusive: 11
// hours is not due, 12 hours is.
bool ShouldCheck(const Result<UpdateCheckCache>& cache, timefmt::TimePoint now) {
  if (!cache || timefmt::IsZero(cache->LastCheckTime)) return true;
  return now - cache->LastCheckTime >= kRefreshInterval;
}

std::optional<ReleaseInfo> CachedUpdate(const Result<UpdateCheckCache>& cache, timefmt::TimePoint now) {
  if (!cache || cache->LatestVersion.empty() || timefmt::IsZero(cache->LastCheckTime)) return std::nullopt;
  // A check time in the future counts as recent.
  if (now - cache->LastCheckTime >= kRefreshInterval) return std::nullopt;
  // Compared again on each call, so a cached 1.6.0 stops being announced once the running program
  // is 1.6.0 itself. A version that does not parse is passed over without an error.
  auto cmp = CompareVersions(kVersion, cache->LatestVersion);
  if (!cmp || *cmp >= 0) return std::nullopt;
  return ReleaseInfo{.TagName = cache->LatestVersion, .URL = cache->UpdateURL};
}

// Without a release the time is still written, which holds off the next check for 12 hours, and a
// version stored earlier is gone because the file is replaced whole.
Status Record(const std::optional<ReleaseInfo>& release, timefmt::TimePoint now) {
  UpdateCheckCache cache{.LastCheckTime = now};
  if (release) {
    cache.LatestVersion = release->TagName;
    cache.UpdateURL = release->URL;
  }
  return Write(cache);
}

}  // namespace korvel::cli::version::cache
