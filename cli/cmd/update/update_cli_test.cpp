// `update` and `version` as a user runs them: a copy of the built program in
// a temporary folder, a local release server with archives the test builds.
#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "cli/cmd/testing/reply_server.h"
#include "cli/cmd/testing/run_korvel.h"
#include "cli/cmd/update/update.h"
#include "lib/fsutil/atomic_file.h"
#include "tests/fixtures/paths/paths.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::update {
namespace {

namespace fs = std::filesystem;
using cmd::testing::ProcessResult;
using cmd::testing::TempHome;

// A program that writes text and exits 0: an ELF header, one loadable
// segment, the code and the text. The other machine, class or type make the
// builds that `update` must refuse; an interpreter adds its segment after
// the text.
std::string TinyProgram(std::string_view text, uint16_t machine = EM_X86_64, uint16_t type = ET_EXEC,
                        unsigned char elf_class = ELFCLASS64, std::optional<std::string_view> interpreter = {}) {
  constexpr uint64_t kBase = 0x400000;
  const uint16_t segments = interpreter ? 2 : 1;
  const uint32_t size = static_cast<uint32_t>(text.size());
  const unsigned char code[] = {
      0xb8, 0x01, 0x00, 0x00, 0x00,              // mov eax, 1 (write)
      0xbf, 0x01, 0x00, 0x00, 0x00,              // mov edi, 1
      0x48, 0x8d, 0x35, 0x10, 0x00, 0x00, 0x00,  // lea rsi, [rip + 16]: the text after the code
      0xba, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8), 0x00, 0x00,  // mov edx, size
      0x0f, 0x05,                                // syscall
      0xb8, 0x3c, 0x00, 0x00, 0x00,              // mov eax, 60 (exit)
      0x31, 0xff,                                // xor edi, edi
      0x0f, 0x05,                                // syscall
  };
  const uint64_t code_at = sizeof(Elf64_Ehdr) + segments * sizeof(Elf64_Phdr);
  const uint64_t interpreter_at = code_at + sizeof(code) + text.size();
  const uint64_t total = interpreter_at + (interpreter ? interpreter->size() + 1 : 0);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = type;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_entry = kBase + code_at;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = segments;
  Elf64_Phdr segment{};
  segment.p_type = PT_LOAD;
  segment.p_flags = PF_R | PF_X;
  segment.p_vaddr = segment.p_paddr = kBase;
  segment.p_filesz = segment.p_memsz = total;
  segment.p_align = 0x1000;
  Elf64_Phdr interp{};
  interp.p_type = PT_INTERP;
  interp.p_flags = PF_R;
  interp.p_offset = interpreter_at;
  interp.p_vaddr = interp.p_paddr = kBase + interpreter_at;
  interp.p_filesz = interp.p_memsz = interpreter ? interpreter->size() + 1 : 0;
  interp.p_align = 1;
  std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
  if (interpreter) out.append(reinterpret_cast<const char*>(&interp), sizeof(interp));
  out.append(reinterpret_cast<const char*>(&segment), sizeof(segment));
  out.append(reinterpret_cast<const char*>(code), sizeof(code));
  out.append(text);
  if (interpreter) out.append(*interpreter).push_back('\0');
  return out;
}

// program with its ELF header changed by edit.
std::string WithHeader(std::string program, const std::function<void(Elf64_Ehdr&)>& edit) {
  Elf64_Ehdr header;
  std::memcpy(&header, program.data(), sizeof(header));
  edit(header);
  std::memcpy(program.data(), &header, sizeof(header));
  return program;
}

// A shared library this test program loaded (the C++ runtime).
std::string LoadedLibrary(std::string_view name) {
  std::string path;
  auto find = [&](dl_phdr_info* info) {
    if (path.empty() && std::string_view(info->dlpi_name).find(name) != std::string_view::npos) path = info->dlpi_name;
  };
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        (*static_cast<decltype(find)*>(data))(info);
        return 0;
      },
      &find);
  return path.empty() ? "" : fsutil::ReadFile(path).value_or("");
}

// The "new release", a real program so the replaced one can be run.
const std::string kNewProgram = TinyProgram("korvel 1.6.0\n");

std::string TarGz(std::string_view content) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (bool directory : {true, false}) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, directory ? "korvel/" : "korvel/korvel");
    archive_entry_set_filetype(entry, directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, directory ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(a, entry);
    if (!directory) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class UpdateCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    program_ = home_.path() + "/bin/korvel";
    fs::create_directories(home_.path() + "/bin");
    fs::copy_file(testing::KorvelPath(), program_);
    original_size_ = fs::file_size(program_);
  }

  // A manifest announcing version with one asset served at /dl/<file_name>.
  void Publish(const std::string& version, const std::string& file_name, const std::string& bytes,
               const std::string& sha256, bool archive_url_only = false,
               const std::string& release_notes = "- faster tunnels") {
    server_.Route("GET", "/dl/" + file_name, {.body = bytes});
    nlohmann::json asset = {{"filename", file_name}, {"sha256", sha256}, {"size", bytes.size()}};
    asset[archive_url_only ? "archive_url" : "url"] = server_.base_url() + "/dl/" + file_name;
    server_.RouteJson("GET", "/version.json",
                      {{"version", "1"},
                       {"cli",
                        {{"version", version},
                         {"release_notes", release_notes},
                         {"platforms", {{"cli_linux_amd64", asset}}}}}});
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    return testing::Run(program_, args, home_,
                        {{"KORVEL_VERSIONS_URL", server_.base_url() + "/version.json"}, {"NO_COLOR", "1"}});
  }

  bool Untouched() const { return fs::file_size(program_) == original_size_; }
  size_t FilesInBin() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(home_.path() + "/bin"), fs::directory_iterator()));
  }

  korvel::testing::FakePortal server_;
  TempHome home_;
  std::string program_;
  uintmax_t original_size_ = 0;
};

TEST_F(UpdateCliTest, InstallsANewerReleaseFromATarGz) {
  const std::string archive = TarGz(kNewProgram);
  Publish("v1.6.0", "korvel_1.6.0_linux_amd64.tar.gz", archive, Upper(Sha256Hex(archive)));
  ProcessResult r = Run({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string manifest = server_.base_url() + "/version.json";
  EXPECT_TRUE(r.out.starts_with("正在检查 Korvel CLI 最新版本 (更新源: " + manifest + ")...\n"
                                "发现新版本: vv1.6.0 (当前: v1.5.2)，正在准备升级...\n"
                                "下载目标地址: " + server_.base_url() + "/dl/korvel_1.6.0_linux_amd64.tar.gz\n"
                                "升级替换路径: " + program_ + "\n"))
      << r.out;
  EXPECT_NE(r.out.find("完成！             \nSHA-256 完整性校验通过\n正在安装新版本二进制...\n"
                       "✓ Korvel CLI 成功升级至 vv1.6.0！\n\n更新日志:\n- faster tunnels\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fsutil::ReadFile(program_).value_or(""), kNewProgram);
  EXPECT_EQ(FilesInBin(), 1u);
  ProcessResult replaced = testing::Run(program_, {}, home_);
  EXPECT_EQ(replaced.out, "korvel 1.6.0\n");
}

TEST_F(UpdateCliTest, RefusesAWrongChecksumAndLeavesTheProgram) {
  const std::string archive = TarGz(kNewProgram);
  const std::string wrong(64, 'a');
  Publish("1.6.0", "korvel.tar.gz", archive, wrong);
  ProcessResult r = Run({"update"});
  EXPECT_EQ(r.status, 1);
  const std::string error = "SHA-256 校验失败 (预期: " + wrong + ", 实际: " + Sha256Hex(archive) + ")，更新已终止";
  EXPECT_EQ(r.err, error + "\nError: " + error + "\n");
  EXPECT_TRUE(Untouched());
  EXPECT_EQ(FilesInBin(), 1u);
}

TEST_F(UpdateCliTest, RawAssetFromTheArchiveAddress) {
  Publish("1.6.0", "korvel-linux-amd64", kNewProgram, Sha256Hex(kNewProgram), true);
  ProcessResult r = Run({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fsutil::ReadFile(program_).value_or(""), kNewProgram);
}

// The checksum vouches only for the bytes: an empty file, a script, a build
// for another machine, a download cut short or a library would leave no
// korvel to run (nor to update with), so none is installed.
TEST_F(UpdateCliTest, InstallsNothingThatIsNoProgramForThisMachine) {
  const std::string korvel = fsutil::ReadFile(testing::KorvelPath()).value_or("");
  const std::string library = LoadedLibrary("libstdc++.so");
  ASSERT_GT(korvel.size(), 4096u);
  ASSERT_FALSE(library.empty());
  struct Case {
    std::string name;
    std::string bytes;
    std::string what;
  } cases[] = {
      {"empty", "", "为空"},
      {"a script", "#!/bin/sh\necho korvel 1.6.0\n", "不是 ELF 格式"},
      {"a header cut short", kNewProgram.substr(0, 40), "不是 ELF 格式"},
      {"an arm64 build", TinyProgram("x", EM_AARCH64), "是其他处理器架构的程序"},
      {"a 32-bit build", TinyProgram("x", EM_X86_64, ET_EXEC, ELFCLASS32), "是其他处理器架构的程序"},
      {"an object file", TinyProgram("x", EM_X86_64, ET_REL), "不是可执行程序"},
      {"the header of a program alone", kNewProgram.substr(0, 64), "不完整"},
      {"a program without its last byte", kNewProgram.substr(0, kNewProgram.size() - 1), "不完整"},
      {"the first 4 KB of korvel", korvel.substr(0, 4096), "不完整"},
      {"a shared library", library, "不是可执行程序"},
      {"a position-independent file without an interpreter", TinyProgram("x", EM_X86_64, ET_DYN),
       "不是可执行程序"},
      {"an entry point outside the program",
       WithHeader(kNewProgram, [](Elf64_Ehdr& h) { h.e_entry = 0x500000; }), "不是可执行程序"},
      {"program headers past the end",
       WithHeader(kNewProgram, [](Elf64_Ehdr& h) { h.e_phoff = 1 << 20; }), "不完整"},
      {"no program headers", WithHeader(kNewProgram, [](Elf64_Ehdr& h) { h.e_phnum = 0; }), "不完整"},
      {"section headers past the end",
       WithHeader(kNewProgram,
                  [](Elf64_Ehdr& h) {
                    h.e_shoff = kNewProgram.size();
                    h.e_shnum = 1;
                    h.e_shentsize = sizeof(Elf64_Shdr);
                  }),
       "不完整"},
      {"an interpreter this machine lacks",
       TinyProgram("x", EM_X86_64, ET_EXEC, ELFCLASS64, "/nonexistent/ld-linux-x86-64.so.2"),
       "所需的程序解释器 /nonexistent/ld-linux-x86-64.so.2 在本机不存在"},
      // One byte, the terminating NUL: a path of nothing.
      {"an empty interpreter path", TinyProgram("x", EM_X86_64, ET_EXEC, ELFCLASS64, ""), "的程序解释器路径无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("1.6.0", "korvel-linux-amd64", c.bytes, Sha256Hex(c.bytes));
    ProcessResult r = Run({"update"});
    EXPECT_EQ(r.status, 1);
    const std::string error = "更新文件" + c.what + "，不是本平台 (linux/amd64) 的可执行程序，已保留当前版本";
    EXPECT_EQ(r.err, error + "\nError: " + error + "\n");
    EXPECT_EQ(r.out.find("成功升级"), std::string::npos) << r.out;
    EXPECT_TRUE(Untouched());
    EXPECT_EQ(FilesInBin(), 1u);
    // One installed by mistake would leave no korvel for the next case.
    if (!Untouched()) fs::copy_file(testing::KorvelPath(), program_, fs::copy_options::overwrite_existing);
  }
}

// A position-independent program (as a release is built), dynamically
// linked or static, passes the checks that a library or a cut-off download
// fails. Each echoes its arguments.
TEST_F(UpdateCliTest, InstallsAPositionIndependentProgram) {
  for (const std::string& path :
       {std::string("/bin/echo"), korvel::test_paths::BinaryDir() + "/cli/cmd/update/static_pie_program"}) {
    SCOPED_TRACE(path);
    const std::string program = fsutil::ReadFile(path).value_or("");
    ASSERT_FALSE(program.empty());
    fs::copy_file(testing::KorvelPath(), program_, fs::copy_options::overwrite_existing);
    Publish("1.6.0", "korvel-linux-amd64", program, Sha256Hex(program));
    ProcessResult r = Run({"update"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("✓ Korvel CLI 成功升级至 v1.6.0！"), std::string::npos) << r.out;
    EXPECT_EQ(testing::Run(program_, {"korvel", "1.6.0"}, home_).out, "korvel 1.6.0\n");
  }
}

// Releases behind redirects: the manifest moved, and the download two hops
// away on another host (a CDN).
TEST_F(UpdateCliTest, FollowsRedirectsToTheManifestAndTheDownload) {
  korvel::testing::FakePortal cdn;
  ASSERT_TRUE(cdn.ok());
  const std::string archive = TarGz(kNewProgram);
  cdn.Route("GET", "/files/korvel.tar.gz", {.body = archive});
  const std::string on_cdn = "http://localhost:" + std::to_string(cdn.port()) + "/files/korvel.tar.gz";
  server_.Route("GET", "/dl/korvel.tar.gz", {.status = 302, .headers = {{"Location", "/dl/latest.tar.gz"}}});
  server_.Route("GET", "/dl/latest.tar.gz", {.status = 307, .headers = {{"Location", on_cdn}}});
  const nlohmann::json asset = {
      {"filename", "korvel.tar.gz"}, {"sha256", Sha256Hex(archive)}, {"url", server_.base_url() + "/dl/korvel.tar.gz"}};
  server_.RouteJson("GET", "/releases/version.json",
                    {{"cli", {{"version", "1.6.0"}, {"platforms", {{"cli_linux_amd64", asset}}}}}});
  server_.Route("GET", "/version.json", {.status = 302, .headers = {{"Location", "/releases/version.json"}}});

  ProcessResult check = Run({"update", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "发现新版本可用: v1.6.0 (当前: v1.5.2)\n");
  EXPECT_TRUE(Untouched());

  ProcessResult install = Run({"update"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(fsutil::ReadFile(program_).value_or(""), kNewProgram);
  EXPECT_EQ(testing::Run(program_, {}, home_).out, "korvel 1.6.0\n");
  const auto fetched = cdn.Requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].headers.value("User-Agent", ""), "korvel-cli/1.5.2 (linux; amd64; self-update)");
}

TEST_F(UpdateCliTest, DecisionsWithoutInstalling) {
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> args;
    std::string out_tail;
    std::string err;
  } cases[] = {
      {"same version", "1.5.2", {"update"}, "当前 Korvel CLI (v1.5.2) 已是最新版本，无需升级。\n", ""},
      {"same version, --force --check", "1.5.2", {"update", "-f", "-c"}, "当前版本 v1.5.2 已是最新。\n", ""},
      {"newer, --check", "1.6.0", {"update", "--check"},
       "\n更新内容:\n- faster tunnels\n\n运行 'korvel update' 即可开始升级。\n", "发现新版本可用: v1.6.0 (当前: v1.5.2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.version, "korvel.tar.gz", "unused", "00");
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(Untouched());
  }
  EXPECT_EQ(server_.Requests().size(), 3u) << "nothing but the manifest was fetched";
}

// Notes from the release server would retitle the window, start a C1
// control sequence or reverse the line after them: they show escaped, with
// their line breaks, on the check and after the install alike.
TEST_F(UpdateCliTest, ReleaseNotesKeepTheirLinesAndShowEscapeSequencesEscaped) {
  const std::string notes = "- one\r\n\x1b]0;owned\x07- two \u009b2J\u202e.exe\n\t- three\rX";
  const std::string shown = "- one\n\\x1b]0;owned\\x07- two \\u009b2J\\u202e.exe\n\t- three\\x0dX";
  const std::string archive = TarGz(kNewProgram);
  Publish("1.6.0", "korvel.tar.gz", archive, Sha256Hex(archive), false, notes);

  ProcessResult check = Run({"update", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.ends_with("\n更新内容:\n" + shown + "\n\n运行 'korvel update' 即可开始升级。\n")) << check.out;
  ProcessResult install = Run({"update"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(install.out.ends_with("\n更新日志:\n" + shown + "\n\n")) << install.out;
}

TEST_F(UpdateCliTest, UnparsableVersionCountsAsNewerAndMissingChecksumStops) {
  Publish("latest", "korvel.tar.gz", "bytes", "");
  ProcessResult r = Run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("版本号比对失败 (当前: 1.5.2, 最新: latest): failed to parse latest version latest: "))
      << r.err;
  EXPECT_NE(r.out.find("发现新版本: vlatest (当前: v1.5.2)，正在准备升级..."), std::string::npos);
  EXPECT_NE(r.err.find("cli_linux_amd64 缺少 SHA-256"), std::string::npos) << r.err;
  EXPECT_TRUE(Untouched());
}

// A size no integer holds is named as every other decoder names it, and one
// past 64 bits is refused rather than wrapped around.
TEST_F(UpdateCliTest, AnAssetSizeThatIsNoIntegerIsNamed) {
  const std::string kAt = "cli.platforms.cli_linux_amd64.size: expected an integer, found ";
  const std::pair<std::string, std::string> cases[] = {
      {"99999999999999999999", "a number out of range"},
      {"18446744073709551615", "a number out of range"},
      {"1e400", "a number out of range"},
      {"1.5", "a number with a fraction or an exponent"},
      {"1e3", "a number with a fraction or an exponent"},
      {"\"12\"", "a string"},
  };
  for (const auto& [size, found] : cases) {
    SCOPED_TRACE(size);
    server_.Route("GET", "/version.json",
                  {.body = R"({"cli": {"version": "1.6.0", "platforms": {"cli_linux_amd64": {"size": )" + size +
                           R"(, "url": "https://x/a.tgz"}}}})"});
    ProcessResult r = Run({"update", "--check"});
    EXPECT_EQ(r.status, 1);
    const std::string error = "failed to parse release manifest: " + kAt + found;
    EXPECT_EQ(r.err, "获取最新版本失败: " + error + "\nError: " + error + "\n");
    EXPECT_TRUE(Untouched());
  }
}

// A manifest server's error text shows escaped, as the portal's does: its
// line feed would print a line that looks like ours.
TEST_F(UpdateCliTest, AManifestServersErrorBodyShowsEscaped) {
  server_.Route("GET", "/version.json", {.status = 500, .body = "boom\nError: forged\x1b[2J"});
  ProcessResult r = Run({"update", "--check"});
  EXPECT_EQ(r.status, 1);
  const std::string error = "failed to fetch release manifest: status 500, body: boom\\x0aError: forged\\x1b[2J";
  EXPECT_EQ(r.err, "获取最新版本失败: " + error + "\nError: " + error + "\n");
}

// `update --check` ends with Ctrl+C wherever it is: here, waiting for a
// release server that does not answer (the request's own limit is 10 s).
TEST_F(UpdateCliTest, CtrlCEndsTheCheckAtOnce) {
  testing::ReplyServer releases("{}", testing::ReplyServer::Mode::kHeld);
  ASSERT_TRUE(releases.ok());
  auto run = testing::Start(program_, {"update", "--check"}, home_,
                            {{"KORVEL_VERSIONS_URL", releases.base_url() + "/version.json"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(run) << run.error().What();
  ASSERT_TRUE(releases.WaitAsked(std::chrono::seconds(60))) << run->Err();
  ASSERT_TRUE(run->child.Signal(SIGINT));
  const auto signalled = std::chrono::steady_clock::now();
  auto ended = run->child.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended && ended->has_value()) << "still running 30 s after SIGINT";
  const auto took = std::chrono::steady_clock::now() - signalled;
  std::printf("update --check ended %lld ms after SIGINT\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ((*ended)->code, 130);
  const std::string error = "failed to fetch release manifest: Get \"" + releases.base_url() +
                            "/version.json\": received signal INT";
  EXPECT_EQ(run->Err(), "获取最新版本失败: " + error + "\nError: " + error + "\n");
  // About a second at most (the transfer looks at the signal that often
  // while nothing arrives); the 10 s of the request's limit are far off.
  EXPECT_LT(took, std::chrono::seconds(4));
}

// A manifest is a few records: a 50 MB one (an unused array of 25 million
// zeros) is refused as it arrives, at its first MiB, where reading it whole
// held 1 GB and outlasted a Ctrl+C by tens of seconds.
TEST_F(UpdateCliTest, ALargeManifestIsRefusedAsItArrives) {
  std::string manifest = R"({"cli": {"version": "1.6.0"}, "unused": [0)";
  manifest.reserve(50'000'100);
  for (int i = 1; i < 25'000'000; ++i) manifest += ",0";
  manifest += "]}";
  testing::ReplyServer releases(manifest);
  ASSERT_TRUE(releases.ok());
  auto run = testing::Start(program_, {"update", "--check"}, home_,
                            {{"KORVEL_VERSIONS_URL", releases.base_url() + "/version.json"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(run) << run.error().What();
  ASSERT_TRUE(releases.WaitAsked(std::chrono::seconds(60))) << run->Err();
  const auto asked = std::chrono::steady_clock::now();
  const std::size_t before = testing::ResidentBytes(run->child.pid());
  std::size_t most = before;
  std::optional<proc::ExitStatus> ended;
  while (!ended && std::chrono::steady_clock::now() - asked < std::chrono::seconds(120)) {
    most = std::max(most, testing::ResidentBytes(run->child.pid()));
    auto waited = run->child.Wait(std::chrono::milliseconds(5));
    ASSERT_TRUE(waited);
    ended = *waited;
  }
  if (!ended) {
    (void)run->child.Signal(SIGKILL);
    (void)run->child.Wait(std::chrono::milliseconds(-1));
  }
  ASSERT_TRUE(ended) << "still reading the manifest 120 s after asking for it";
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("update --check of a 50 MB manifest ended %lld ms after its request, with %zu MiB more memory\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              (most - before) >> 20);
  EXPECT_EQ(ended->code, 1);
  const std::string error = "failed to fetch release manifest: Get \"" + releases.base_url() +
                            "/version.json\": response body exceeds 1048576 bytes";
  EXPECT_EQ(run->Err(), "获取最新版本失败: " + error + "\nError: " + error + "\n");
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_LT(most - before, std::size_t{64} << 20);
  EXPECT_TRUE(Untouched());
}

// A download that goes on past the size the manifest announced is not the
// release it describes: it stops at once, and nothing is installed.
TEST_F(UpdateCliTest, ADownloadPastTheAnnouncedSizeStops) {
  testing::ReplyServer download("12345", testing::ReplyServer::Mode::kEndless);
  ASSERT_TRUE(download.ok());
  const std::string url = download.base_url() + "/dl/korvel";
  server_.RouteJson("GET", "/version.json",
                    {{"cli",
                      {{"version", "1.6.0"},
                       {"platforms",
                        {{"cli_linux_amd64", {{"url", url}, {"sha256", Sha256Hex("12345")}, {"size", 5}}}}}}}});
  auto run = testing::Start(program_, {"update"}, home_,
                            {{"KORVEL_VERSIONS_URL", server_.base_url() + "/version.json"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(run) << run.error().What();
  auto ended = run->child.Wait(std::chrono::seconds(60));
  if (!ended || !*ended) {
    (void)run->child.Signal(SIGKILL);
    (void)run->child.Wait(std::chrono::milliseconds(-1));
    FAIL() << "still downloading 60 s after it began: " << run->Out();
  }
  EXPECT_EQ((*ended)->code, 1);
  const std::string error = "Get \"" + url + "\": 下载内容超过版本清单声明的大小 (5 字节)，更新已终止";
  EXPECT_EQ(run->Err(), "下载更新包失败: " + error + "\nError: " + error + "\n");
  EXPECT_TRUE(download.WaitHungUp(std::chrono::seconds(10))) << "the connection outlived the command";
  EXPECT_TRUE(Untouched());
  EXPECT_EQ(FilesInBin(), 1u);
}

TEST_F(UpdateCliTest, VersionAnnouncesANewerRelease) {
  Publish("1.6.0", "korvel.tar.gz", "x", "00");
  ProcessResult r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.5.2\nRelease: " + server_.base_url() +
                       "/dl/korvel.tar.gz\n\nRun 'korvel update' to update to the latest version\n");
  EXPECT_EQ(r.err, "\nA new version is available: 1.6.0 (current: 1.5.2)\n");

  // The pre-run's refresh of the cache is abandoned when the command ends
  // first, so what a finished one leaves is written here: the cached release
  // is announced first, even with the server gone.
  home_.WriteCachedRelease("1.6.0");
  ProcessResult cached = testing::Run(program_, {"version"}, home_);
  EXPECT_EQ(cached.status, 0);
  EXPECT_EQ(cached.out, "Run 'korvel update' to update to the latest version\n\n1.5.2\n");
  EXPECT_EQ(cached.err, "A new version is available: 1.6.0 (current: 1.5.2)\n");

  TempHome fresh;
  ProcessResult unreachable = testing::Run(program_, {"version"}, fresh);
  EXPECT_EQ(unreachable.status, 0);
  EXPECT_EQ(unreachable.out, "1.5.2\n");
  EXPECT_EQ(unreachable.err, "");
}

}  // namespace
}  // namespace korvel::cli::cmd::update
