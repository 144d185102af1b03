/*
 * Runs the `update` command: it fetches the release manifest, compares versions and then either
 * reports the result or installs the release. RunUpdate makes that decision from the two flags,
 * and Install carries it out. Install passes the release through download, checksum, extraction
 * and executable check in that order, each step working on the previous one's output in memory.
 * The disk is touched only by the final ApplyBinaryUpdate, so a failure before it leaves the
 * current program as it was.
 */
#include "cli/cmd/update/update.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/internal/logger/logger.h"
#include "cli/internal/version/version.h"
#include "lib/proc/proc.h"
#include "lib/text/quote.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::update {

using cmdline::Command;

namespace {

// The host of the manifest address, for the help text.
std::string ReleaseServerHost() {
  std::string_view url = version::ManifestURL();
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host has colons of its own: "[::1]:8080" must give "[::1]", where the cut at the first
  // colon would leave "[".
  if (url.starts_with("[")) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

void WriteOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The release server's notes are multi-line: line breaks (CRLF too) stay,
// while escape sequences in them show escaped, as all text from a server does.
std::string NotesForTerminal(std::string_view notes) {
  std::string lines;
  lines.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Only the \r of a CRLF pair is dropped. A lone one stays and is escaped below, as it could
    // otherwise overwrite the start of its line: "a\r\nb\rc" shows as a, then b\x0dc.
    if (notes[i] == '\r' && i + 1 < notes.size() && notes[i + 1] == '\n') continue;
    lines.push_back(notes[i]);
  }
  return text::EscapeControlsKeepLines(lines);
}

// For errors logged with the same text they return. Failures that need a prefix in the log call
// logger::Error themselves and return the bare error.
Status LogAndFail(Error error) {
  logger::Error("{}", error.What());
  return Fail(std::move(error));
}

Status Install(const Command& cmd, const version::ReleaseInfo& release) {
  logger::Info("发现新版本: v{} (当前: v{})，正在准备升级...", release.TagName, version::kVersion);

  std::string address;
  if (release.Asset) address = !release.Asset->URL.empty() ? release.Asset->URL : release.Asset->ArchiveURL;
  if (address.empty()) {
    return LogAndFail(
        Errorf("未在版本清单中找到当前平台 ({}) 的产物下载地址，请前往官网手动下载", version::kAssetKey));
  }
  // Asset is present here, because without one address stays empty and the function has returned.
  const version::PlatformAsset& asset = *release.Asset;
  // Checked before the download, so a release that could not be verified is not fetched.
  if (asset.SHA256.empty()) {
    return LogAndFail(Errorf("版本清单中的产物 {} 缺少 SHA-256 校验值，为安全起见已停止升级", version::kAssetKey));
  }

  auto target = proc::ExecutablePath();
  if (!target) {
    logger::Error("无法获取当前程序路径: {}", target.error().What());
    return Fail(target.error());
  }
  logger::Info("下载目标地址: {}", address);
  logger::Info("升级替换路径: {}", *target);

  // A Size of 0 or less sets no exact bound; the default cap of 256 MiB still holds.
  auto bytes = DownloadWithProgress(cmd.Context().Task(), address, asset.Size);
  if (!bytes) {
    logger::Error("下载更新包失败: {}", bytes.error().What());
    return Fail(bytes.error());
  }

  const std::string actual = Sha256Hex(*bytes);
  // The manifest's checksum covers the file as downloaded, so it is compared before unpacking.
  // Sha256Hex writes lower case, so only the manifest's side needs folding.
  if (text::ToLowerAscii(asset.SHA256) != actual) {
    return LogAndFail(Errorf("SHA-256 校验失败 (预期: {}, 实际: {})，更新已终止", asset.SHA256, actual));
  }
  logger::Success("SHA-256 完整性校验通过");

  // The format follows the manifest's Filename, not the address.
  auto binary = ExtractBinary(*bytes, asset.Filename);
  if (!binary) {
    logger::Error("解压更新包失败: {}", binary.error().What());
    return Fail(binary.error());
  }
  // The extracted program is a separate string, so the archive's memory can go; clear alone would
  // keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto st = CheckExecutable(*binary); !st) return LogAndFail(st.error());

  logger::Info("正在安装新版本二进制...");
  if (auto st = ApplyBinaryUpdate(*binary, *target); !st) {
    logger::Error("应用更新失败: {}", st.error().What());
    return st;
  }
  logger::Success("✓ Korvel CLI 成功升级至 v{}！", release.TagName);
  if (!release.ReleaseNotes.empty()) WriteOut(fmt::format("\n更新日志:\n{}\n\n", NotesForTerminal(release.ReleaseNotes)));
  return {};
}

}  // namespace

std::unique_ptr<Command> UpdateCmd() {
  auto opts = std::make_shared<UpdateCmdOpts>();
  auto update = std::make_unique<Command>("update");
  // The flags below are bound to raw pointers into opts, so it has to live as long as the command
  // does.
  update->KeepAlive(opts);
  update->SetShort("更新 Korvel CLI 至最新版本");
  update->SetLong("自动从官方分发服务 (" + ReleaseServerHost() + ") 检测、下载并原地安全升级 Korvel CLI 二进制文件。");
  update->Flags().BoolVar(&opts->force, "force", 'f', false, "即使已是最新版本也强制重新下载覆盖安装");
  update->Flags().BoolVar(&opts->check, "check", 'c', false, "仅检查是否有新版本，不执行实际升级操作");
  update->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return RunUpdate(cmd, *opts); });
  return update;
}

Status RunUpdate(Command& cmd, const UpdateCmdOpts& opts) {
  logger::Info("正在检查 Korvel CLI 最新版本 (更新源: {})...", version::ManifestURL());
  auto release = version::GetLatestRelease(cmd.Context().Task());
  if (!release) {
    logger::Error("获取最新版本失败: {}", release.error().What());
    return Fail(release.error());
  }

  // Stays true when the versions cannot be compared: a tag such as "latest" brings a warning and
  // is treated as an update.
  bool newer = true;
  if (auto cmp = version::CompareVersions(version::kVersion, release->TagName); !cmp) {
    logger::Warning("版本号比对失败 (当前: {}, 最新: {}): {}", version::kVersion, release->TagName,
                    cmp.error().What());
  } else {
    // Negative means the running version is the older one, as with 1.5.2 against 1.6.0.
    newer = *cmp < 0;
  }

  // Comes before the install, so --check wins over --force.
  if (opts.check && newer) {
    logger::Warning("发现新版本可用: v{} (当前: v{})", release->TagName, version::kVersion);
    if (!release->ReleaseNotes.empty()) WriteOut(fmt::format("\n更新内容:\n{}\n\n", NotesForTerminal(release->ReleaseNotes)));
    logger::Info("运行 'korvel update' 即可开始升级。");
    return {};
  }
  if (!newer && !opts.force) {
    logger::Success("当前 Korvel CLI (v{}) 已是最新版本，无需升级。", version::kVersion);
    return {};
  }
  // Reached only with both flags set, since without --force the branch above has returned.
  if (!newer && opts.check) {
    logger::Success("当前版本 v{} 已是最新。", version::kVersion);
    return {};
  }
  return Install(cmd, *release);
}

}  // namespace korvel::cli::cmd::update
