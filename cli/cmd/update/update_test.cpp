/*
 * Tests the stages of a self-update one by one: taking the binary out of an archive, swapping it
 * into place on disk, and downloading it with progress output, plus the digest helper. Archives
 * are built in memory, replacements work on real files in temporary directories, and downloads go
 * to a local fake portal. Messages are compared as literal text, so rewording an error or a
 * progress line in the implementation breaks these tests.
 */
#include "cli/cmd/update/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/fsutil/atomic_file.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;
  bool directory = false;
};

// An archive in memory, written by libarchive's writer.
std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // The finished archive has to fit in this 1 MiB, because libarchive writes into the fixed buffer
  // and reports the bytes filled through `used`.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // The size goes into the entry header, so it must be set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out the pending compressed data and the archive's trailer, so `used` is final
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

using korvel::test_paths::TempDir;

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller reads it.
void WriteAll(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

TEST(ExtractBinaryTest, FindsTheFileBehindADirectoryOfTheSameName) {
  // The directory comes first and shares the binary's base name, so a search by name alone would
  // stop there and return empty content.
  const std::vector<Entry> layout = {{"korvel/", "", true}, {"korvel/korvel", "#!new binary"}};
  for (const auto& [format, name] : {std::pair{false, "korvel_1.6.0_linux_amd64.tar.gz"},
                                     std::pair{false, "KORVEL.TGZ"},
                                     std::pair{true, "korvel_1.6.0_linux_amd64.zip"}}) {
    SCOPED_TRACE(name);
    auto out = ExtractBinary(MakeArchive(format, layout), name);
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(*out, "#!new binary");
  }
}

TEST(ExtractBinaryTest, Failures) {
  // "korvel-linux" merely begins with the wanted name, so a prefix match would make the first two
  // cases succeed.
  const std::vector<Entry> other = {{"korvel-linux", "x"}, {"docs/README", "y"}};
  struct Case {
    std::string name;
    std::string bytes;
    std::string file_name;
    std::string error;
  } cases[] = {
      {"tar.gz without the file", MakeArchive(false, other), "a.tar.gz", "在归档压缩包中未找到可执行文件 korvel"},
      {"zip without the file", MakeArchive(true, other), "a.zip", "在 zip 压缩包中未找到可执行文件 korvel"},
      {"not gzip", "plain text, not an archive", "a.tar.gz", "打开 gzip 数据失败: gzip: invalid header"},
      {"not zip", "plain text, not an archive", "a.zip", "打开 zip 数据失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ExtractBinary(c.bytes, c.file_name);
    ASSERT_FALSE(out);
    // Only the start is compared, since the zip case leaves the detail after the colon open.
    EXPECT_TRUE(out.error().What().starts_with(c.error)) << out.error().What();
  }
}

TEST(ExtractBinaryTest, RawAndOversizedEntries) {
  // The explicit length of 8 keeps the NUL and the "raw" behind it. The literal is split because
  // "\x7fE" would be read as one longer hex escape.
  EXPECT_EQ(*ExtractBinary(std::string("\x7f" "ELF\0raw", 8), "korvel-linux-amd64"), std::string("\x7f" "ELF\0raw", 8));
  EXPECT_EQ(*ExtractBinary("bytes", ""), "bytes");
  // 5000 repeated bytes compress to far less than 4096, so the limit must apply to the unpacked
  // content for this to fail.
  auto big = ExtractBinary(MakeArchive(false, {{"korvel", std::string(5000, 'a')}}), "a.tar.gz", 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "可执行文件超过大小上限 (4096 字节)");
}

TEST(ApplyBinaryUpdateTest, ReplacesTheLinksTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.path() + "/korvel";
  WriteAll(target, "old");
  // Starting from 0700 shows that the replacement sets 0755 itself and does not keep the old mode.
  chmod(target.c_str(), 0700);
  fs::create_symlink(target, dir.path() + "/link");

  ASSERT_TRUE(ApplyBinaryUpdate("new program", fs::canonical(dir.path() + "/link").string()));
  EXPECT_EQ(fsutil::ReadFile(target).value_or(""), "new program");
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/link"));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The two entries are the binary and the link; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Runs the replacement as an unprivileged user (root may write anywhere).
TEST(ApplyBinaryUpdateTest, PermissionErrorsNameTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  // Others may enter the directory but not write to it, so the child fails on the write itself.
  chmod(dir.path().c_str(), 0755);
  const std::string target = dir.path() + "/korvel";
  WriteAll(target, "old");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Dropping root cannot be undone, so it happens in a child and the result comes back through the
  // pipe.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group changes first, because after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto st = ApplyBinaryUpdate("new", target);
    std::string text = st ? "ok" : st.error().What();
    (void)!write(fds[1], text.data(), text.size());
    // _exit skips destructors, so the child does not remove the temporary directory the parent
    // still checks.
    _exit(0);
  }
  // While the parent holds a write end, read would never report end of file and the loop below
  // would hang.
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, "权限不足，无法写入目录 " + dir.path() + "。若安装在系统路径，请使用 'sudo korvel update' 重试");
  EXPECT_EQ(fsutil::ReadFile(target).value_or(""), "old");
}

TEST(ApplyBinaryUpdateTest, MissingDirectory) {
  auto st = ApplyBinaryUpdate("new", "/nonexistent-korvel-dir/korvel");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "创建临时升级文件失败: no such file or directory");
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(portal_.ok()); }

  Result<std::string> Download(const std::string& path, int64_t expected, int64_t max_bytes = kMaxDownloadBytes) {
    // Cleared per call, so a test that downloads twice sees only the output of the latest one.
    progress_.clear();
    return DownloadWithProgress(task::Context::Background(), portal_.base_url() + path, expected,
                                {.progress_interval = 0ms,
                                 .max_bytes = max_bytes,
                                 .progress = [this](std::string_view text) { progress_ += text; }});
  }

  testing::FakePortal portal_;
  std::string progress_;
};

TEST_F(DownloadTest, KnownLengthShowsPercentages) {
  // 3 << 18 is 786432 bytes, which is 0.75 MB at 1048576 bytes each.
  const std::string body(3 << 18, 'k');
  portal_.Route("GET", "/korvel.tar.gz", {.body = body});
  auto out = Download("/korvel.tar.gz", 0);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, body);
  EXPECT_NE(progress_.find(" MB / 0.75 MB)"), std::string::npos) << progress_;
  EXPECT_TRUE(progress_.ends_with("\r⬇️ 正在下载: 100.0% (0.75 MB) 完成！             \n")) << progress_;
  auto sent = portal_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.value("User-Agent", ""), "korvel-cli/1.5.2 (linux; amd64; self-update)");
}

TEST_F(DownloadTest, UnknownLengthShowsMegabytesOnly) {
  // A chunked response carries no Content-Length, and the expected size passed is 0, so no total
  // is known until the end.
  portal_.Route("GET", "/raw", {.body = std::string(1 << 19, 'r'), .chunked = true});
  auto out = Download("/raw", 0);
  ASSERT_TRUE(out) << out.error().What();
  // Equal positions mean at most one percent sign; the check on the ending below proves that there
  // is one.
  EXPECT_EQ(progress_.find('%'), progress_.rfind('%')) << "only the final line has a percentage: " << progress_;
  EXPECT_NE(progress_.find("\r⬇️ 正在下载: "), std::string::npos);
  EXPECT_TRUE(progress_.ends_with("100.0% (0.50 MB) 完成！             \n"));
}

TEST_F(DownloadTest, ErrorsAndLimits) {
  portal_.Route("GET", "/big", {.body = std::string(10000, 'b'), .chunked = true});
  // With no length announced, the limit can only trip while the body is being received.
  auto big = Download("/big", 0, 4096);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().What().find("更新包超过大小上限 (4096 字节)"), std::string::npos) << big.error().What();

  auto missing = Download("/missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "HTTP 404: 404 Not Found");
  EXPECT_EQ(progress_, "");
}

TEST(Sha256HexTest, LowerCaseDigest) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvel::cli::cmd::update
