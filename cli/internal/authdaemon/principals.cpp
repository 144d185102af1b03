#include "cli/internal/authdaemon/principals.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "cli/internal/logger/logger.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/file_lock.h"
#include "lib/fsutil/regular_file.h"
#include "lib/fsutil/stream_read.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/fsutil/user_files.h"
#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::cli::authdaemon {

namespace {

// Serialises this process's updates; the flock serialises processes.
std::mutex principals_mu;

// Far more than the users of one host. The daemon writes no larger file, so
// the principals command never refuses one the daemon wrote.
constexpr std::size_t kMaxPrincipalsFileBytes = std::size_t{16} << 20;

// The file as this process may read it (sshd's principals command user), a
// FIFO included: a wait for its writer or a long read ends with ctx, and no
// more than the cap is read.
Result<std::string> ReadPrincipalsText(const task::Context& ctx, const std::string& path) {
  const fsutil::FileIdentity own{.uid = ::geteuid(), .gid = ::getegid(), .groups = {}};
  auto file = fsutil::OpenToRead(path, own, {.fifo = true});
  if (!file) return Fail(file.error());
  auto text = fsutil::ReadToEnd(ctx, file->fd.get(), kMaxPrincipalsFileBytes);
  if (!text) return Fail(Wrapf(text.error(), "read {}", path));
  if (text->size() > kMaxPrincipalsFileBytes) {
    return Failf("read {}: file is larger than {}", path, fsutil::SizeText(kMaxPrincipalsFileBytes));
  }
  return text;
}

std::string Folder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// An exclusive flock on "<file>.lock" beside the file, made 0600 and opened
// as root: anyone who may read the folder could open and flock the folder
// itself, and so stall every write. The file itself is replaced by renames,
// so a lock on it would guard an inode that is about to go.
Result<fsutil::UniqueFd> LockBeside(const std::string& path, std::chrono::milliseconds timeout) {
  const auto [dir, name] = fsutil::SplitPath(path);
  const fsutil::FileIdentity own{.uid = ::geteuid(), .gid = ::getegid(), .groups = {}};
  auto folder = fsutil::UserFolder::Open(dir, own);
  if (!folder) return Fail(folder.error());
  return fsutil::LockFileIn(*folder, name + ".lock", timeout);
}

}  // namespace

std::string EncodePrincipals(const PrincipalsMap& principals) {
  json::OrderedJson object = json::OrderedJson::object();
  for (const auto& [user, list] : principals) object[user] = list;  // the map is already sorted
  return json::DumpIndented(object) + "\n";
}

Result<PrincipalsMap> ParsePrincipals(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  PrincipalsMap principals;
  auto decoded = jsondecode::Map(*parsed, {}, principals, [](auto& v, auto& at, auto& list) {
    return jsondecode::List(v, at, list, jsondecode::StringItem);
  });
  if (!decoded) return Fail(decoded.error());
  return principals;  // a repeated key: the last one wins, as in Go
}

Result<std::vector<std::string>> GetPrincipals(const task::Context& ctx, const std::string& path,
                                               const std::string& username) {
  if (path.empty()) return Failf("principals file path is required");
  auto content = ReadPrincipalsText(ctx, path);
  if (!content) {
    if (content.error().Is(ErrorCode::kNotFound)) return std::vector<std::string>();
    return Fail(Wrap(content.error(), "read principals file"));
  }
  auto principals = ParsePrincipals(*content);
  if (!principals) return Fail(Wrap(principals.error(), "parse principals file"));
  auto it = principals->find(username);
  if (it == principals->end()) return std::vector<std::string>();
  return it->second;
}

Status WritePrincipals(const std::string& path, const std::string& username, const std::string& principal,
                       std::chrono::milliseconds lock_timeout) {
  std::string dir = Folder(path);
  if (auto made = fsutil::MakeDirs(dir, 0755); !made) return Fail(Wrapf(made.error(), "mkdir {}", dir));

  std::lock_guard lock(principals_mu);
  auto file_lock = LockBeside(path, lock_timeout);
  if (!file_lock) return Fail(file_lock.error());

  PrincipalsMap principals;
  if (auto content = fsutil::ReadFile(path)) {
    auto parsed = ParsePrincipals(*content);
    if (!parsed) return Fail(Wrapf(parsed.error(), "parse {}", path));
    principals = std::move(*parsed);
  } else if (!content.error().Is(ErrorCode::kNotFound)) {
    return Fail(Wrapf(content.error(), "read {}", path));
  }

  std::vector<std::string>& list = principals[username];
  for (const std::string& name : {username, principal}) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  const std::string text = EncodePrincipals(principals);
  if (text.size() > kMaxPrincipalsFileBytes) {
    return Failf("write {}: the file would be larger than {}", path, fsutil::SizeText(kMaxPrincipalsFileBytes));
  }
  fsutil::AtomicWriteOptions options;
  options.mode = 0644;
  if (auto written = fsutil::WriteFileAtomic(path, text, options); !written) {
    return Fail(Wrapf(written.error(), "write {}", path));
  }
  logger::Info("auth-daemon: added principal {} for user {} in {}", principal, username, path);
  return {};
}

Status RemovePrincipalsFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(errno));
  return {};
}

}  // namespace korvel::cli::authdaemon
