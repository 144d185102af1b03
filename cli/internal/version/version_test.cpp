/*
 * Tests version comparison, the manifest fetch and the update cache, with a fake portal as the
 * release server and a temporary home directory for the cache file. Tests of the fetch set the
 * served body with Manifest, then compare results or error text. The cache rules are tested with
 * made-up ages against one fixed time, so nothing waits for hours; the last test runs the real
 * background refresh and polls the file for its outcome.
 */
#include "cli/internal/version/version.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fsutil/atomic_file.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/wait/eventually.h"

namespace korvel::cli::version {
namespace {

using namespace std::chrono_literals;
using korvel::testing::FakePortal;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("SUDO_USER");
    ASSERT_TRUE(portal_.ok());
    // Read once per process; every test runs in a process of its own.
    setenv("KORVEL_VERSIONS_URL", (portal_.base_url() + "/version.json").c_str(), 1);
  }

  std::string CachePath() const { return home_.Path(".config/korvel/korvel-update-check.json"); }
  void Manifest(const std::string& body, int status = 200) {
    portal_.Route("GET", "/version.json", {.status = status, .body = body});
  }

  test_paths::TempDir home_{"korvel-version-"};
  FakePortal portal_;
};

// The running version is 1.5.2. Here 1.5 counts as 1.5.0 and is older, a release candidate sorts
// before its release, and build metadata is ignored. In vv1.5.2 CompareVersions cuts one v and the
// parser takes the other.
TEST_F(VersionTest, CompareVersionsTable) {
  struct Case {
    const char* latest;
    int want;
  } cases[] = {{"v1.6.0", -1}, {"1.5", 1}, {"1.5.2-rc.1", 1}, {"1.5.2+build7", 0}, {"vv1.5.2", 0}};
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(kVersion, c.latest).value(), c.want) << c.latest;
  // Semantic versioning forbids leading zeros in numeric pre-release parts, so rc.01 is refused.
  auto bad = CompareVersions(kVersion, "1.5.2-rc.01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("failed to parse latest version 1.5.2-rc.01: ", 0), 0u);
  EXPECT_EQ(CompareVersions("x", "1").error().What().rfind("failed to parse current version x: ", 0), 0u);
}

TEST_F(VersionTest, ReleaseChoosesTheAssetAndItsAddress) {
  // Both platform maps hold the asset key here: the one under cli has to win, and its empty url
  // makes the release fall back to archive_url. The unknown member extra is ignored.
  Manifest(R"({"cli": {"version": "v1.6.0", "release_notes": "n",
      "platforms": {"cli_linux_amd64": {"filename": "korvel.tar.gz", "sha256": "AB", "url": "", "archive_url": "https://x/a.tgz"}}},
      "platforms": {"cli_linux_amd64": {"url": "https://x/top"}}, "extra": 1})");
  auto release = GetLatestRelease();
  ASSERT_TRUE(release) << release.error().What();
  EXPECT_EQ(release->TagName, "v1.6.0");
  EXPECT_EQ(release->Name, "Korvel CLI v1.6.0");
  EXPECT_EQ(release->URL, "https://x/a.tgz");
  EXPECT_EQ(release->Asset->SHA256, "AB");

  // With no platforms under cli, the top-level entry is used; with neither, the release comes
  // without an asset instead of failing.
  Manifest(R"({"cli": {"version": "1.6.0"}, "platforms": {"cli_linux_amd64": {"url": "https://x/top"}}})");
  EXPECT_EQ(GetLatestRelease()->URL, "https://x/top");
  Manifest(R"({"cli": {"version": "1.6.0"}})");
  EXPECT_FALSE(GetLatestRelease()->Asset);

  auto req = portal_.Requests().back();
  EXPECT_EQ(req.headers["User-Agent"], "korvel-cli/1.5.2 (linux; amd64)");
  EXPECT_EQ(req.headers["Accept"], "application/json");
}

TEST_F(VersionTest, ManifestErrors) {
  Manifest("not found here", 404);
  EXPECT_EQ(FetchManifest().error().What(), "failed to fetch release manifest: status 404, body: not found here");
  Manifest(R"({"cli": {}})");
  EXPECT_EQ(GetLatestRelease().error().What(), "version manifest missing cli.version");
  Manifest(R"({"cli": {"version": 7}})");
  EXPECT_EQ(FetchManifest().error().What().rfind("failed to parse release manifest: ", 0), 0u);
  // To the decoder banana is a valid string; it fails only when CheckForUpdate compares it.
  Manifest(R"({"cli": {"version": "banana"}})");
  EXPECT_EQ(CheckForUpdate().error().What().rfind("failed to parse latest version banana: ", 0), 0u);
  Manifest(R"({"cli": {"version": "1.5.2"}})");
  EXPECT_FALSE(CheckForUpdate().value());
  Manifest(R"({"cli": {"version": "1.5.3"}})");
  EXPECT_EQ(CheckForUpdate().value()->TagName, "1.5.3");
}

TEST_F(VersionTest, CacheDecisionsFollowTheTwelveHourRule) {
  auto now = std::chrono::system_clock::now();
  // Builds a cache whose last check lies age before now; a negative age puts it in the future.
  auto with = [&](auto age, std::string latest) {
    return Result<UpdateCheckCache>(UpdateCheckCache{.LastCheckTime = now - age, .LatestVersion = latest, .UpdateURL = "u"});
  };
  struct Case {
    const char* name;
    Result<UpdateCheckCache> cache;
    bool announce;
    bool refresh;
  } cases[] = {
      {"11 hours old", with(11h, "1.6.0"), true, false},
      {"12 hours old", with(12h, "1.6.0"), false, true},
      {"same version", with(1h, "1.5.2"), false, false},
      {"unparsable version", with(1h, "x.y"), false, false},
      {"future time", with(-5h, "1.6.0"), true, false},
      {"empty cache", Result<UpdateCheckCache>(UpdateCheckCache{}), false, true},
      {"unreadable", Result<UpdateCheckCache>(Fail(Error("failed to parse cache: x"))), false, true},
  };
  // Announcing and refreshing are decided separately. At exactly 12 hours the entry is too old to
  // announce and due for a refresh; an unparsable version is not announced, yet its recent time
  // still holds the refresh back.
  for (const auto& c : cases) {
    auto announced = cache::CachedUpdate(c.cache, now);
    EXPECT_EQ(announced.has_value(), c.announce) << c.name;
    if (announced) {
      EXPECT_EQ(announced->TagName, "1.6.0");
      EXPECT_EQ(announced->URL, "u");
    }
    EXPECT_EQ(cache::ShouldCheck(c.cache, now), c.refresh) << c.name;
  }
}

TEST_F(VersionTest, CacheFileRoundTripAndMode) {
  auto t = timefmt::ParseRFC3339("2026-12-15T06:32:44.5Z").value();
  ASSERT_TRUE(cache::Record(ReleaseInfo{.TagName = "1.6.0", .URL = "https://x/a&b"}, t));
  setenv("TZ", "UTC", 1);
  tzset();
  // Written again after the switch to UTC; this second file is the one compared below.
  ASSERT_TRUE(cache::Record(ReleaseInfo{.TagName = "1.6.0", .URL = "https://x/a&b"}, t));
  EXPECT_EQ(fsutil::ReadFile(CachePath()).value(),
            "{\n  \"last_check_time\": \"2026-12-15T06:32:44.5Z\",\n  \"latest_version\": \"1.6.0\",\n"
            "  \"update_url\": \"https://x/a\\u0026b\"\n}");
  struct stat st;
  ASSERT_EQ(stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = cache::Read().value();
  EXPECT_EQ(back.LastCheckTime, t);
  EXPECT_EQ(back.UpdateURL, "https://x/a&b");

  // Recording no release rewrites the file without the two keys instead of keeping the old 1.6.0.
  ASSERT_TRUE(cache::Record(std::nullopt, t));
  EXPECT_EQ(fsutil::ReadFile(CachePath()).value(), "{\n  \"last_check_time\": \"2026-12-15T06:32:44.5Z\"\n}");
  // A single directory entry shows that no temporary file of the atomic writes is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.Path(".config/korvel")), {}), 1);
}

TEST_F(VersionTest, AsyncCheckAnnouncesFromCacheThenRefreshesOnce) {
  // Invalid JSON in the cache: no announcement, one refresh that replaces it.
  std::filesystem::create_directories(home_.Path(".config/korvel"));
  ASSERT_TRUE(fsutil::WriteFileAtomic(CachePath(), "{broken"));
  Manifest(R"({"cli": {"version": "1.6.0", "platforms": {"cli_linux_amd64": {"url": "https://x/n"}}}})");
  int calls = 0;
  CheckForUpdateAsync([&](const ReleaseInfo&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // The refresh runs in the background, so the file is polled. Until it is replaced, Read fails on
  // the broken JSON, and value_or turns that into an empty cache.
  ASSERT_TRUE(korvel::testing::Eventually([] { return !cache::Read().value_or(UpdateCheckCache{}).LatestVersion.empty(); }));
  auto refreshed = cache::Read();
  ASSERT_TRUE(refreshed) << refreshed.error().What();
  EXPECT_EQ(refreshed->LatestVersion, "1.6.0");

  // Now fresh: announced from the cache, no request.
  size_t requests = portal_.Requests().size();
  std::string announced;
  CheckForUpdateAsync([&](const ReleaseInfo& r) { announced = r.TagName + " " + r.URL; });
  EXPECT_EQ(announced, "1.6.0 https://x/n");
  // Gives a refresh started by mistake time to reach the portal before the count is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(portal_.Requests().size(), requests);
}

}  // namespace
}  // namespace korvel::cli::version
