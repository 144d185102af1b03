// The program's version, the release manifest and the update check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::cli::version {

inline constexpr const char* kVersion = "1.5.2";
inline constexpr const char* kAssetKey = "cli_linux_amd64";
// The release server is a build setting (CMake KORVEL_RELEASE_SERVER);
// KORVEL_VERSIONS_URL replaces the whole address when set and not empty.
inline constexpr const char* kDefaultManifestURL = "https://" KORVEL_RELEASE_SERVER "/version.json";

struct PlatformAsset {
  std::string Version;
  std::string Filename;
  int64_t Size = 0;
  std::string SizeHuman;
  std::string SHA256;
  std::string URL;
  std::string ArchiveURL;
};

struct CLIReleaseInfo {
  std::string Version;
  std::string ReleaseDate;
  std::string ReleaseNotes;
  std::string MinVersion;
  std::map<std::string, PlatformAsset> Platforms;
};

struct VersionManifest {
  std::string Version;
  std::string UpdatedAt;
  CLIReleaseInfo CLI;
  std::map<std::string, PlatformAsset> Platforms;
};

struct ReleaseInfo {
  std::string TagName;
  std::string Name;
  std::string URL;
  std::string ReleaseNotes;
  std::string ReleaseDate;
  std::optional<PlatformAsset> Asset;
};

struct UpdateCheckCache {
  timefmt::TimePoint LastCheckTime = timefmt::ZeroTime();
  std::string LatestVersion;
  std::string UpdateURL;
};

// The manifest address, read once at program start.
const std::string& ManifestURL();

// -1, 0 or 1 of current against other after one leading "v" is cut from each.
Result<int> CompareVersions(std::string_view current, std::string_view other);

// The largest manifest read: one holds a few records (a few KiB, a few
// hundred with long release notes). A larger body fails the fetch as it
// arrives, so neither its download nor its parse can hold a command.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// Each request is limited to 10 s; ctx ends it sooner, its parse included:
// the command's context for `update` and `version` (Ctrl+C), the background
// refresh's own for the pre-run's check, which the process's end cancels.
Result<VersionManifest> FetchManifest(const task::Context& ctx = task::Context::Background());
Result<ReleaseInfo> GetLatestRelease(const task::Context& ctx = task::Context::Background());
// The release when it is newer than kVersion, nullopt when not.
Result<std::optional<ReleaseInfo>> CheckForUpdate(const task::Context& ctx = task::Context::Background());

// Announces a cached newer release through callback (synchronously, at most
// once) and, when a refresh is due, starts one background refresh of the
// cache that is never awaited.
void CheckForUpdateAsync(const std::function<void(const ReleaseInfo&)>& callback);

// The cache and its decisions; `now` is passed in so the 12-hour rules can be
// tested with any clock.
namespace cache {
inline constexpr auto kRefreshInterval = std::chrono::hours(12);
Result<std::string> FilePath();
// Read only when it is a regular file of at most kMaxCacheFileBytes.
inline constexpr std::size_t kMaxCacheFileBytes = std::size_t{64} << 10;
Result<UpdateCheckCache> Read();
Status Write(const UpdateCheckCache& cache);
bool ShouldCheck(const Result<UpdateCheckCache>& cache, timefmt::TimePoint now);
std::optional<ReleaseInfo> CachedUpdate(const Result<UpdateCheckCache>& cache, timefmt::TimePoint now);
Status Record(const std::optional<ReleaseInfo>& release, timefmt::TimePoint now);
}  // namespace cache

}  // namespace korvel::cli::version
